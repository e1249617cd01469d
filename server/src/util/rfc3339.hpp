#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kestrilo::service {

// "2026-12-16T10:17:25Z": RFC 3339 in UTC, whole seconds.
std::string format_rfc3339(std::chrono::system_clock::time_point time);

// Whether `text` is an RFC 3339 date-time ("2026-12-16T10:17:25Z", "...25.5+01:00").
bool is_rfc3339(std::string_view text);

}  // namespace kestrilo::service
