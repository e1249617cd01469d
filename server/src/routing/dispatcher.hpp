#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "http/client_address.hpp"
#include "log/json_log.hpp"
#include "routing/cors.hpp"
#include "routing/request_context.hpp"
#include "routing/response.hpp"
#include "routing/router.hpp"

namespace kestrilo::service {

// The one layer between the wire and the handlers: reads the target, checks the host name
// and the page origin, answers CORS preflights, finds the route, runs the handler and turns
// every failure into its exact status (400 target, 403 origin, 404 path, 405 method, 421 host,
// HttpError's own status, 500 anything else). Every answer leaves with its CORS headers and,
// when the access log is on, one log line.
class Dispatcher {
 public:
  struct Settings {
    std::vector<std::string> service_hosts;  // empty: every host name
    bool access_log = true;
  };

  Dispatcher(Router router, CorsPolicy cors, ClientAddressResolver clients, Settings settings,
             JsonLog& log);

  // The connection a request came over.
  struct Connection {
    boost::asio::ip::address peer;
    std::uint16_t local_port = 0;
    bool tls = false;  // a TLS connection of our own
  };

  Response handle(const HttpRequest& request, const Connection& connection) const;

  // The body of every failure the service itself answers: {"message": text}.
  static Response error(boost::beast::http::status status, const std::string& message);

  JsonLog& log() const { return log_; }

 private:
  Response route(RequestContext& context) const;
  void add_cors_headers(const RequestContext& context, Response& response) const;

  Router router_;
  CorsPolicy cors_;
  ClientAddressResolver clients_;
  Settings settings_;
  JsonLog& log_;
};

}  // namespace kestrilo::service
