#include "origin.hpp"

#include <glib.h>

#include <algorithm>

#include "gobject_ptr.hpp"

namespace kestrilo::shell::gtk {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  return out;
}

UriPtr parse(std::string_view uri) {
  const std::string text(uri);
  return UriPtr::adopt(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
}

}  // namespace

std::string origin_of(std::string_view uri) {
  const UriPtr parsed = parse(uri);
  if (!parsed) return {};
  const char* scheme = g_uri_get_scheme(parsed.get());
  const char* host = g_uri_get_host(parsed.get());
  if (!scheme || !host || !*host) return {};
  std::string origin = lower(scheme) + "://" + lower(host);
  if (const int port = g_uri_get_port(parsed.get()); port > 0) {
    origin += ':' + std::to_string(port);
  }
  return origin;
}

std::string raw_path_of(std::string_view uri) {
  // Read by hand: a URI parser would normalise escapes that the asset rules decode themselves.
  std::string_view rest = uri.substr(0, uri.find('#'));
  if (const auto authority = rest.find("://"); authority != std::string_view::npos) {
    rest.remove_prefix(authority + 3);
    const auto path = rest.find_first_of("/?");
    rest = path == std::string_view::npos ? std::string_view() : rest.substr(path);
  }
  std::string out(rest);
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

}  // namespace kestrilo::shell::gtk
