/*
 * Checks that text is an RFC 3339 date-time, with real month lengths, and formats a system clock
 * time as one in UTC to whole seconds.
 */
#include "kestrilo/formats/rfc3339.hpp"

#include <cstdio>

namespace kestrilo::formats {
namespace {

// `count` decimal digits at `at`, as a number; false when they are not all there.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  // On failure value may hold part of a number, so callers test the result first.
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year, 1900 is not. month must be 1 to 12, which is checked
  // before the call.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool is_rfc3339(std::string_view t) {
  // full-date: date-fullyear "-" date-month "-" date-mday
  int year = 0, month = 0, day = 0;
  // The shortest form, "YYYY-MM-DDTHH:MM:SSZ", has 20 characters, so once size is at least 20
  // every fixed index up to 19 is readable.
  if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) ||
      t[7] != '-' || !digits(t, 8, 2, day)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (t[10] != 'T' && t[10] != 't') return false;
  // partial-time: time-hour ":" time-minute ":" time-second [time-secfrac]
  int hour = 0, minute = 0, second = 0;
  if (!digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
      !digits(t, 17, 2, second) || hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  std::size_t at = 19;
  // A dot needs at least one digit after it; there is no upper limit on digits.
  if (t[at] == '.') {
    const std::size_t first = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == first) return false;
  }
  // time-offset: "Z" / time-numoffset
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) return at + 1 == t.size();
  int offset_hour = 0, offset_minute = 0;
  // A numeric offset must be exactly the last six characters, such as "+05:30".
  return at + 6 == t.size() && (t[at] == '+' || t[at] == '-') &&
         digits(t, at + 1, 2, offset_hour) && t[at + 3] == ':' &&
         digits(t, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date(day);
  // floor drops sub-second parts. Before 1970 it rounds to the earlier day, so the time of day
  // stays non-negative.
  const hh_mm_ss clock(floor<seconds>(time) - day);
  char text[64];
  // Always UTC with "Z"; the epoch gives "1970-01-01T00:00:00Z".
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

}  // namespace kestrilo::formats
