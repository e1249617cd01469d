// The one semantic-version rule of the service's release catalog and the desktop updater.
#include <gtest/gtest.h>

#include "kestrilo/formats/semantic_version.hpp"

namespace kestrilo::formats {
namespace {

// Turns a version expected to parse into a value. It throws, so a mistyped test literal fails the
// test instead of dereferencing an empty optional.
SemanticVersion version(const char* text) {
  auto v = SemanticVersion::parse(text);
  if (!v) throw std::runtime_error(std::string("bad version in test: ") + text);
  return *v;
}

TEST(SemanticVersion, ParsesOnlyStrictVersions) {
  for (const char* good :
       {"1.4.0", "0.0.0", "10.20.30", "1.5.0-beta.1", "1.5.0+build.7", "1.5.0-rc.1+exp.sha.5114f85",
        "1.0.0-alpha-a.b-c", "1.0.0-0A.is.legal", "18446744073709551615.0.0"}) {
    EXPECT_TRUE(SemanticVersion::parse(good)) << good;
  }
  // Leading zeros are refused in numeric parts and in numeric pre-release ids ("01"), and so are
  // empty ids and parts. A major of 99999999999999999999 is refused, although 18446744073709551615
  // is accepted above.
  for (const char* bad : {"", "1.4", "1.2.3.4", "v1.4.0", "01.4.0", "1.04.0", "1.4.00", "1.4.0-",
                          "1.4.0-01", "1.4.0+", "1.4.0-a..b", "1.4.0+a..b", " 1.4.0", "1.4.0 ",
                          "1.4.x", "1.4.0-rc_1", "99999999999999999999.0.0", "1.4.-1"}) {
    EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
  }
}

TEST(SemanticVersion, WritesBackWhatItRead) {
  for (const char* text : {"1.5.0-rc.1+exp", "0.0.0", "1.0.0-alpha.1", "2.3.4+20261201"}) {
    // to_string gives back the text it read, build part included.
    EXPECT_EQ(version(text).to_string(), text);
  }
}

// Pre-release versions sort below their release. Numeric ids compare as numbers ("beta.2" <
// "beta.11") and rank below alphanumeric ones ("alpha.1" < "alpha.beta").
TEST(SemanticVersion, OrdersByPrecedence) {
  // Each is lower than the next.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.3.99",
                           "1.4.0",       "1.4.1",         "1.10.0",
                           "2.0.0-0",     "2.0.0"};
  // Each neighbouring pair is checked with <, > and !=, so the whole list must rise strictly.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(version(ordered[i]), version(ordered[i + 1]))
        << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(version(ordered[i + 1]), version(ordered[i]));
    EXPECT_NE(version(ordered[i]), version(ordered[i + 1]));
  }
  EXPECT_EQ(version("1.4.0+a"), version("1.4.0+b")) << "the build part plays no part";
  EXPECT_EQ(version("1.2.3+build.5"), version("1.2.3"));
}

}  // namespace
}  // namespace kestrilo::formats
