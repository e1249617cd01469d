#pragma once

// What one IP-information query sends, worked out once from its inputs: the URL, the proxy's
// parts, the names this machine must look up. The API base is the same for every query of a
// check, so it is read once (QueryTarget) and each query's URL is made from it by text alone.
// Private to the engine.

#include "kestrilo/checking/ip_info.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo {

// A host name and port that this machine resolves for a query.
struct LocalName {
  std::string host;
  int port = 0;
};

// The API base, read once: how each query's URL and target host follow from its session id.
class QueryTarget {
 public:
  explicit QueryTarget(std::string_view api_base);

  // Whether the query URL can be sent at all (an empty or relative base cannot).
  bool usable() const { return usable_; }
  // Whether the access token may go with the queries: over https, or over plain http to a
  // loopback host only, since plain http shows it to every proxy on the way.
  bool token_allowed() const { return token_allowed_; }

  std::string url(std::string_view session_id) const;
  // The host the URL names, a name this machine would resolve, or empty for an IP literal.
  std::string host_name(std::string_view session_id) const;
  int port() const { return port_; }

 private:
  std::string_view base_;
  bool usable_ = false;
  bool token_allowed_ = false;
  // The session id becomes the host's first label (https bases); otherwise the host is fixed.
  bool labelled_host_ = false;
  bool parse_each_ = false;  // a base whose label does not read as expected: each URL is parsed
  std::string host_;         // without the label
  bool host_is_literal_ = false;
  int port_ = 0;
};

struct QueryPlan {
  bool sendable = false;  // false: the query fails without a transfer (URL or proxy rejected)
  std::string url;
  std::string proxy;  // scheme "://" host ":" port; empty for the direct query
  // As written in the line: libcurl decodes them itself, once.
  std::optional<std::string> proxy_user;
  std::optional<std::string> proxy_password;
  std::vector<LocalName> names;  // what this machine resolves for the query
};

QueryPlan plan_query(const IpQuery& query, const QueryTarget& target);

// Whether the access token may go with a query to this URL: over https, or over plain http to
// a loopback host only, since plain http shows it to every proxy on the way.
bool may_send_token(const std::string& url);

// Whether `host` is an IPv4 or IPv6 address (brackets allowed) rather than a name.
bool is_ip_literal(std::string_view host);
// Whether `host` names this machine's loopback: "localhost", a name under it, 127.0.0.0/8, ::1
// or an IPv4-mapped 127 address.
bool is_loopback_host(std::string_view host);

}  // namespace kestrilo
