/*
 * Checks a list of proxy lines: it parses them, sends one query with no proxy to learn this
 * machine's own IP, then sends one query through each selected proxy, all together, and turns each
 * answer into that entry's result. An answer that shows the machine's own IP is marked as leaking
 * it. Entries that are not selected come back without a result.
 */
#include "kestrilo/checking/check_service.hpp"

#include "kestrilo/checking/proxy_parser.hpp"
#include "kestrilo/checking/session_id.hpp"

#include <utility>

namespace kestrilo {

// An empty `protocol` selects every valid entry; otherwise it is matched as a substring of the
// type, so "socks" selects both "socks4" and "socks5".
bool is_selected(const ProxyInfo& entry, std::string_view protocol) {
  return entry.valid && (protocol.empty() ||
                         std::string_view(entry.type).find(protocol) != std::string_view::npos);
}

ProxyResult make_proxy_result(const ProxyInfo& entry, std::string_view own_ip,
                              std::string_view session_id, IpInfo answer) {
  ProxyResult result;
  result.proxyUrl.reserve(entry.type.size() + entry.host.size() + entry.port.size() + 2);
  result.proxyUrl.append(entry.type).append("_").append(entry.host).append(":").append(entry.port);
  result.ipLeakingError = answer.ip.has_value() && *answer.ip == own_ip;
  result.ip = std::move(answer.ip);
  result.score = answer.score;
  result.quality = std::move(answer.quality);
  result.country = std::move(answer.country);
  result.countryCode = std::move(answer.countryCode);
  result.city = std::move(answer.city);
  result.timezone = std::move(answer.timezone);
  result.sessionId = std::string(session_id);
  result.error = answer.error;
  return result;
}

std::vector<ProxyInfo> check_proxies(const std::vector<std::string>& proxies,
                                     std::string_view api_base,
                                     const std::optional<std::string>& token,
                                     std::string_view protocol, const QueryOptions& options) {
  std::vector<ProxyInfo> entries = parse_proxy_list(proxies);
  const std::string direct_id = "direct" + generate_session_id();
  const IpInfo direct = fetch_ip_info(token, direct_id, api_base, nullptr, options);
  // Empty when the direct query got no IP.
  const std::string own_ip = direct.ip.value_or(std::string());

  // All selected entries go to the check's event loops at once.
  std::vector<std::size_t> selected;
  // Each query points into `entries`, which must not grow or move until every answer is in.
  std::vector<IpQuery> queries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!is_selected(entries[i], protocol)) continue;
    selected.push_back(i);
    queries.push_back(IpQuery{token ? std::optional<std::string_view>(*token) : std::nullopt,
                              *entries[i].session_id, api_base, &entries[i]});
  }
  // Each answer becomes its entry's result as soon as its query ends, on whichever loop ran it.
  fetch_ip_info_each(queries, options, [&](std::size_t k, IpInfo answer) {
    // `k` indexes `queries`; `selected[k]` maps it back to its entry. Each answer writes a
    // different entry, so loops running side by side never touch the same one.
    ProxyInfo& entry = entries[selected[k]];
    entry.res = make_proxy_result(entry, own_ip, *entry.session_id, std::move(answer));
  });
  // Every parsed entry is returned, including the invalid and unselected ones.
  return entries;
}

}  // namespace kestrilo
