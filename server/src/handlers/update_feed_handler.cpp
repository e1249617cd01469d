/*
 * Serves the update feed and its package files. The constructor normalizes the configured
 * addresses once: the base URL loses its trailing slashes, and the hosts are lowercased and lose
 * their trailing dots. This lets base_url compare and join them directly. latest builds the feed
 * document from those addresses, and package streams a catalog file as an attachment or answers
 * 404.
 */
#include "handlers/update_feed_handler.hpp"

#include <algorithm>
#include <cctype>

#include "routing/http_error.hpp"

namespace kestrilo::online {

namespace http = boost::beast::http;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A host name or address as it stands in a URL: IPv6 addresses in brackets.
std::string url_host(const std::string& host) {
  // Any colon is taken as the sign of an IPv6 literal: "::1" becomes "[::1]", while
  // "updates.example" stays as it is.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

UpdateFeedHandler::UpdateFeedHandler(const ReleaseCatalog& catalog, PackageAddresses addresses)
    : catalog_(catalog), addresses_(std::move(addresses)) {
  auto& base = addresses_.public_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (auto& host : addresses_.service_hosts) {
    host = lower(host);
    while (!host.empty() && host.back() == '.') host.pop_back();
  }
}

std::string UpdateFeedHandler::base_url(const RequestContext& context) const {
  if (!addresses_.public_base_url.empty()) return addresses_.public_base_url;
  const auto& hosts = addresses_.service_hosts;
  std::string host = addresses_.listen;
  if (!hosts.empty()) {
    // context.host is compared exactly as it stands, so it matches a stored host only when it
    // already has the lowercase, no-trailing-dot form the constructor gave them.
    host = std::find(hosts.begin(), hosts.end(), context.host) != hosts.end() ? context.host
                                                                              : hosts.front();
  }
  std::string base = context.scheme + "://" + url_host(host);
  // A trusted hop that reports https answered on a port of its own, which we do not know.
  const bool hop_port = context.scheme == "https" && !context.tls;
  // Example: an https request over TLS on local port 8443 gets ":8443". On port 443, or with https
  // reported by a hop over a plain connection, no port is added, and a local port of 0 adds none
  // either.
  const bool default_port = context.local_port == (context.scheme == "https" ? 443 : 80);
  if (!hop_port && !default_port && context.local_port != 0) {
    base += ":" + std::to_string(context.local_port);
  }
  return base;
}

Response UpdateFeedHandler::latest(const RequestContext& context) const {
  const auto release = catalog_.newest();
  if (!release) return Response::no_content().with_header("Cache-Control", "no-cache");
  return Response::json(ReleaseCatalog::feed_document(*release, base_url(context)))
      .with_header("Cache-Control", "no-cache");
}

Response UpdateFeedHandler::package(const RequestContext& context) const {
  const auto path =
      catalog_.package_file(context.path_param("release"), context.path_param("file"));
  if (!path) throw HttpError(http::status::not_found, "Not found");
  return Response::file_download(*path, "application/octet-stream")
      .with_header("Content-Disposition",
                   "attachment; filename=\"" + path->filename().string() + "\"");
}

}  // namespace kestrilo::online
