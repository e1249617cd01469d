// The one RFC 3339 rule of the service's release catalog and the desktop updater.
#include <gtest/gtest.h>

#include "kestrilo/formats/rfc3339.hpp"

namespace kestrilo::formats {
namespace {

TEST(Rfc3339, AcceptsDateTimesOfTheRfc) {
  // Lower-case "t" and "z", fractions of any length, a leap second at :60, the year 0000 and
  // offsets up to +23:59 are all accepted.
  for (const char* good :
       {"2026-12-01T09:00:00Z", "2026-12-01t09:00:00z", "2026-12-01T09:00:00.123456Z",
        "2026-12-01T09:30:00.1Z", "2026-12-01T09:00:00+01:00", "2024-02-29T23:59:60-05:30",
        "2000-02-29T00:00:00Z", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59+23:59"}) {
    EXPECT_TRUE(is_rfc3339(good)) << good;
  }
}

TEST(Rfc3339, RefusesEverythingElse) {
  // Dates are checked against the calendar, leap years included, and nothing may come before or
  // after the date-time.
  for (const char* bad : {
           "",
           "2026-12-01",
           "2026-12-01T09:00:00",            // no offset
           "2026-12-01 09:00:00Z",           // a blank for the "T"
           "2026-12-01_09:00:00Z",           //
           "2026-02-30T09:00:00Z",           // no such day
           "2025-02-29T09:00:00Z",           // not a leap year
           "1900-02-29T09:00:00Z",           // a century that is not a leap year
           "2026-04-31T09:00:00Z",           //
           "2026-13-01T09:00:00Z",           //
           "2026-00-01T09:00:00Z",           //
           "2026-12-00T09:00:00Z",           //
           "2026-12-01T24:00:00Z",           //
           "2026-12-01T09:60:00Z",           //
           "2026-12-01T09:00:61Z",           //
           "2026-12-01T09:00:00.Z",          // a point without digits
           "2026-12-01T09:00:00+0100",       // offset without its colon
           "2026-12-01T09:00:00+24:00",      //
           "2026-12-01T09:00:00+01:60",      //
           "2026-12-01T09:00:00Zjunk",       //
           "2026-12-01T09:00:00+01:00junk",  //
           "Tue, 01 Dec 2026 09:00:00 GMT",  //
           "1 Dec 2026",                     //
           "+2026-12-01T09:00:00Z",          //
           "2026-1-01T09:00:00Z",            //
           "2026-12-01T9:00:00Z",            //
       }) {
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
  }
}

TEST(Rfc3339, FormatsUtcToWholeSecondsInTheFormItAccepts) {
  using std::chrono::system_clock;
  // Each formatted instant must also pass is_rfc3339, so the writer produces only text the reader
  // accepts.
  for (const long long at : {0LL, 951782400LL /* 2000-02-29 */, 1700000000LL, 4102444799LL}) {
    const std::string text = format_rfc3339(system_clock::time_point(std::chrono::seconds(at)));
    EXPECT_TRUE(is_rfc3339(text)) << text;
  }
  // 1700000000 seconds after the epoch comes out with a "Z" offset and no fraction.
  EXPECT_EQ(format_rfc3339(system_clock::time_point(std::chrono::seconds(1700000000))),
            "2023-11-14T22:13:20Z");
  // 951782400999 ms is 951782400 s plus 999 ms; the fraction is dropped, not rounded up to the
  // next second.
  EXPECT_EQ(format_rfc3339(system_clock::time_point(std::chrono::milliseconds(951782400999))),
            "2000-02-29T00:00:00Z");
}

}  // namespace
}  // namespace kestrilo::formats
