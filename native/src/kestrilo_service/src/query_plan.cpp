#include "query_plan.hpp"

#include "ascii.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <memory>

namespace kestrilo {
namespace {

constexpr std::array<std::string_view, 6> kProxySchemes = {"http",    "https",  "socks4",
                                                           "socks4a", "socks5", "socks5h"};

std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0;
};

// Parses an absolute URL the way libcurl will; no scheme is guessed for a relative one.
std::optional<UrlParts> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  std::string port;
  for (auto [part, out] :
       {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host},
        std::pair{CURLUPART_PORT, &port}}) {
    char* text = nullptr;
    const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
    if (curl_url_get(handle.get(), part, &text, flags) != CURLUE_OK) return std::nullopt;
    *out = text;
    curl_free(text);
  }
  parts.port = std::stoi(port);
  return parts;
}

// A proxy URL read by the ordinary URL rules: the authority ends at the first '/', '?', '#' or
// '\'; within it the credentials run to the last '@' and split at their first ':'. libcurl's
// own parser stops the credentials at the first '@', so the parts go to it one by one, still
// percent-encoded as written: libcurl decodes CURLOPT_PROXYUSERNAME and CURLOPT_PROXYPASSWORD
// itself, and the URL rules decode them once.
void split_proxy_url(std::string_view url, QueryPlan& plan) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority_begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#\\", authority_begin);
  const std::string_view authority = url.substr(
      authority_begin, authority_end == std::string_view::npos ? std::string_view::npos
                                                               : authority_end - authority_begin);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    plan.proxy = std::string(url);
    return;
  }
  const std::string_view userinfo = authority.substr(0, at);
  const std::size_t colon = userinfo.find(':');
  plan.proxy_user = std::string(userinfo.substr(0, colon));
  plan.proxy_password =
      colon == std::string_view::npos ? std::string() : std::string(userinfo.substr(colon + 1));
  plan.proxy = std::string(url.substr(0, authority_begin));
  plan.proxy.append(url.substr(authority_begin + at + 1));
}

bool is_port_number(std::string_view port) {
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_ip_literal(std::string_view host) {
  const std::string bare(unbracketed(host));
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, bare.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, bare.c_str(), buffer) == 1;
}

bool is_loopback_host(std::string_view name) {
  std::string host = ascii_lower(name);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  const std::string bare(unbracketed(host));
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool may_send_token(const std::string& url) {
  const auto parts = parse_url(url);
  return parts &&
         (parts->scheme == "https" || (parts->scheme == "http" && is_loopback_host(parts->host)));
}

QueryTarget::QueryTarget(std::string_view api_base) : base_(api_base) {
  // Session ids are digits (and "direct" before them for the direct query): they change the
  // URL only in the label they make, so two parses tell where that label lands.
  const std::string zero_url = build_ip_query_url(api_base, "0");
  const auto zero = parse_url(zero_url);
  const auto one = parse_url(build_ip_query_url(api_base, "1"));
  if (!zero || !one) return;
  usable_ = true;
  token_allowed_ = may_send_token(zero_url);
  port_ = zero->port;
  labelled_host_ = zero->host != one->host;
  host_ = labelled_host_ ? zero->host.substr(1) : zero->host;
  parse_each_ = labelled_host_ && (!zero->host.starts_with("0.") || one->host != "1" + host_);
  host_is_literal_ = !labelled_host_ && is_ip_literal(host_);
}

std::string QueryTarget::url(std::string_view session_id) const {
  return build_ip_query_url(base_, session_id);
}

std::string QueryTarget::host_name(std::string_view session_id) const {
  if (!labelled_host_) return host_is_literal_ ? std::string() : host_;
  std::string host;
  if (parse_each_) {
    const auto parts = parse_url(url(session_id));
    if (parts) host = parts->host;
  } else {
    host.assign(session_id).append(host_);
  }
  return is_ip_literal(host) ? std::string() : host;
}

QueryPlan plan_query(const IpQuery& query, const QueryTarget& target) {
  QueryPlan plan;
  if (!target.usable()) return plan;
  bool target_here = query.proxy == nullptr;
  if (query.proxy) {
    const ProxyInfo& proxy = *query.proxy;
    const std::string scheme = ascii_lower(proxy.type);
    if (std::find(kProxySchemes.begin(), kProxySchemes.end(), scheme) == kProxySchemes.end()) {
      return plan;
    }
    target_here = scheme == "socks4" || scheme == "socks5";
    split_proxy_url(build_proxy_url(proxy), plan);
    // The proxy's own name, when the line gave one as libcurl reads it.
    const bool as_written =
        plan.proxy.size() == proxy.type.size() + 3 + proxy.host.size() + 1 + proxy.port.size() &&
        plan.proxy.ends_with(proxy.port) &&
        plan.proxy.compare(proxy.type.size() + 3, proxy.host.size(), proxy.host) == 0;
    if (as_written && is_port_number(proxy.port) && !is_ip_literal(proxy.host)) {
      plan.names.push_back(LocalName{proxy.host, std::stoi(proxy.port)});
    }
  }
  if (target_here) {
    std::string host = target.host_name(query.session_id);
    if (!host.empty()) plan.names.push_back(LocalName{std::move(host), target.port()});
  }
  plan.url = target.url(query.session_id);
  plan.sendable = true;
  return plan;
}

}  // namespace kestrilo
