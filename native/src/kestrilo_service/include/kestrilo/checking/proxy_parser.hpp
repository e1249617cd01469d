#pragma once

#include "kestrilo/checking/proxy_info.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo {

// The accepted line forms, tried in this order; the parser implements them directly (see
// proxy_parser.cpp) with these exact semantics: Unicode \w and \d, '.' is anything but LF,
// '^' and '$' only at the very start and end of the line, leftmost-first greedy matching.
inline constexpr std::array<std::string_view, 5> PROXY_LINE_PATTERNS = {
    R"(^([\w.-]+):(\d+):([\w.-]+):(.*)$)",
    R"(^([\w.-]+):(\d+)@([\w.-]+):(.*)$)",
    R"(^(\w+)://([\w.-]+):(.*)@([\w.-]+):(\d+)$)",
    R"(^([\w.-]+):(\d+)$)",
    // A scheme with host and port and no credentials, as the page sends bare SOCKS5 proxies.
    R"(^(\w+)://([\w.-]+):(\d+)$)",
};

// Parses one line; never fails. A line that matches no form comes back with valid == false.
ProxyInfo parse_proxy_line(std::string_view line);

// One entry per input line, in order, each with a fresh session id.
std::vector<ProxyInfo> parse_proxy_list(const std::vector<std::string>& lines);

}  // namespace kestrilo
