#pragma once

#include "kestrilo/checking/ip_info.hpp"
#include "kestrilo/checking/proxy_info.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo {

// Parses the lines, learns the user's own address with one direct query, then checks every
// valid entry whose type contains `protocol` (every valid entry when it is empty), all at once,
// and returns every entry in input order with its result attached. Blocks the calling thread
// (run it as a task of the async runtime); never fails, prints nothing.
std::vector<ProxyInfo> check_proxies(const std::vector<std::string>& proxies,
                                     std::string_view api_base,
                                     const std::optional<std::string>& token,
                                     std::string_view protocol, const QueryOptions& options = {});

// The result of `entry`'s query: the answer's fields, the leak flag against `own_ip`. Each
// selected entry's query runs in the check's event loop, not in a task of its own; this turns
// its answer into the entry's result.
ProxyResult make_proxy_result(const ProxyInfo& entry, std::string_view own_ip,
                              std::string_view session_id, IpInfo answer);

// Whether a check for `protocol` selects this entry.
bool is_selected(const ProxyInfo& entry, std::string_view protocol);

}  // namespace kestrilo
