/*
 * Builds the IP query URL and the proxy URL, and runs a single query through the batch fetch.
 */
#include "kestrilo/checking/ip_info.hpp"

namespace kestrilo {

std::string build_ip_query_url(std::string_view api_base, std::string_view session_id) {
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  std::string url(api_base);
  constexpr std::string_view kHttps = "https://";
  if (const auto pos = url.find(kHttps); pos != std::string::npos) {
    url.insert(pos + kHttps.size(), std::string(session_id) + ".");
  }
  url.append("/ip#").append(session_id);
  return url;
}

std::string build_proxy_url(const ProxyInfo& proxy) {
  std::string url = proxy.type + "://";
  if (proxy.username && proxy.password) {
    url.append(*proxy.username).append(":").append(*proxy.password).append("@");
  }
  url.append(proxy.host).append(":").append(proxy.port);
  return url;
}

IpInfo fetch_ip_info(const std::optional<std::string>& token, std::string_view session_id,
                     std::string_view api_base, const ProxyInfo* proxy,
                     const QueryOptions& options) {
  std::vector<IpQuery> one{IpQuery{token ? std::optional<std::string_view>(*token) : std::nullopt,
                                   std::string(session_id), api_base, proxy}};
  // One query gives one answer.
  return fetch_ip_info_all(one, options).front();
}

}  // namespace kestrilo
