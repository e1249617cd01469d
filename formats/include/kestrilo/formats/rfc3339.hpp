// Date-times in the form of RFC 3339, section 5.6: "2026-12-01T09:00:00Z",
// "2026-12-01T09:00:00.25+01:00". The service writes them and the updater refuses a feed whose
// `pub_date` is anything else, so both sides use this one rule.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kestrilo::formats {

// Whether `text` is an RFC 3339 date-time: full-date, "T" (or "t"), full-time with optional
// fraction, and "Z" (or "z") or a numeric offset. The date must exist (no 30 February); the
// second may be 60, as for a leap second. A blank in place of the "T", which the RFC lets
// applications choose, is refused: readers of our feed do not accept it.
bool is_rfc3339(std::string_view text);

// `time` in UTC to whole seconds: "2026-12-16T10:17:25Z".
std::string format_rfc3339(std::chrono::system_clock::time_point time);

}  // namespace kestrilo::formats
