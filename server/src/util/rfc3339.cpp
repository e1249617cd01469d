/*
 * Formats a time point as an RFC 3339 UTC string in whole seconds, and checks text against RFC
 * 3339 date-time syntax. The check walks fixed positions: date, separator, time, optional
 * fraction, then "Z" or a "+hh:mm"/"-hh:mm" offset.
 */
#include "util/rfc3339.hpp"

#include <cstdio>
#include <ctime>

namespace kestrilo::service {

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  auto const seconds = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

namespace {

// True when `count` characters from `at` are all digits and their value lies in [low, high]; "13"
// for a month fails the 1..12 range.
bool digits(std::string_view text, std::size_t at, std::size_t count, int low, int high) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return value >= low && value <= high;
}

}  // namespace

bool is_rfc3339(std::string_view t) {
  // full-date "T" partial-time time-offset
  if (t.size() < 20) return false;
  if (!digits(t, 0, 4, 0, 9999) || t[4] != '-' || !digits(t, 5, 2, 1, 12) || t[7] != '-' ||
      !digits(t, 8, 2, 1, 31)) {
    return false;
  }
  // Lower-case "t" and a blank are accepted as the separator as well as "T".
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
  if (!digits(t, 11, 2, 0, 23) || t[13] != ':' || !digits(t, 14, 2, 0, 59) || t[16] != ':' ||
      !digits(t, 17, 2, 0, 60)) {
    return false;
  }
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    std::size_t const start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    // A dot must be followed by at least one digit.
    if (i == start) return false;
  }
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) return i + 1 == t.size();
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    return i + 6 == t.size() && digits(t, i + 1, 2, 0, 23) && t[i + 3] == ':' &&
           digits(t, i + 4, 2, 0, 59);
  }
  return false;
}

}  // namespace kestrilo::service
