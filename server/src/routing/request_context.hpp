#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrilo::online {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Everything a handler may know about one request. Built by the HTTP layer; handlers only
// read it.
struct RequestContext {
  const HttpRequest& request;
  boost::asio::ip::address peer;    // the TCP peer
  boost::asio::ip::address client;  // the peer, or the address a trusted proxy hop reported
  std::string path{};               // percent-decoded path, without the query
  std::map<std::string, std::string> query{};        // decoded query parameters (last one wins)
  std::map<std::string, std::string> path_params{};  // ":name" segments of the matched route
  std::string host{};            // the Host header without the port, lower-cased
  std::string session_label{};   // the first host label in front of the service host, if any
  std::string scheme = "http";   // "https" over TLS, or when a trusted hop says so
  bool tls = false;              // the connection itself is TLS (ours, not a hop's)
  std::uint16_t local_port = 0;  // the port of ours the connection came to

  boost::beast::http::verb method() const { return request.method(); }
  const std::string& body() const { return request.body(); }

  // A header's value, or nullopt when the request does not carry it.
  std::optional<std::string_view> header(std::string_view name) const;
  // The token of "Authorization: Bearer <token>", or nullopt when there is none.
  std::optional<std::string> bearer_token() const;
  // A query parameter, or nullopt.
  std::optional<std::string> query_param(const std::string& name) const;
  // A ":name" path segment of the matched route; throws when the route has none of that name.
  const std::string& path_param(const std::string& name) const;
};

}  // namespace kestrilo::online
