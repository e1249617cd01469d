/*
 * Checks the UTF-8 and UTF-16 conversions: strict decoding that refuses overlong forms, surrogates
 * and values above U+10FFFF, replacement of invalid input, and the round trip of paths through
 * UTF-8.
 */
#include <gtest/gtest.h>

#include "kestrilo/platform/text.hpp"

namespace kestrilo::platform {
namespace {

TEST(Utf8, DecodesValidTextAndRefusesInvalid) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA4", true},           // ä
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // encoded surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"a\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8(c.text).has_value(), c.valid) << testing::PrintToString(c.text);
  }
}

// \xE2\x82 starts a three-byte sequence that ends early, so it is one maximal subpart and gets one
// replacement, while \xFF and \xFE can start no sequence and are replaced one by one.
TEST(Utf8, SanitizeReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(sanitize_utf8("a\xC3z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(sanitize_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // one subpart, one replacement
  EXPECT_EQ(sanitize_utf8("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(sanitize_utf8("\xC3\xA4"), "\xC3\xA4");
}

TEST(Utf16, RoundTripsAndMarksUnpairedSurrogates) {
  const std::u16string pair = u"a\U0001F600b";
  EXPECT_EQ(utf16_to_utf8(pair), std::optional<std::string>("a\xF0\x9F\x98\x80"
                                                            "b"));
  EXPECT_EQ(utf8_to_utf16("a\xF0\x9F\x98\x80"
                          "b"),
            pair);

  const std::u16string lone{u'x', static_cast<char16_t>(0xD800), u'y'};
  EXPECT_FALSE(utf16_to_utf8(lone).has_value());
  // The lossy form replaces the lone surrogate and keeps the characters around it, where the
  // strict form returns nothing.
  EXPECT_EQ(utf16_to_utf8_lossy(lone), "x\xEF\xBF\xBDy");
  const std::u16string trailing_low{static_cast<char16_t>(0xDC01)};
  EXPECT_EQ(utf16_to_utf8_lossy(trailing_low), "\xEF\xBF\xBD");
}

TEST(PathText, Utf8RoundTrip) {
  const std::string text = "dir/\xC3\xA4rger \xE2\x82\xAC";
  EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
  // path_code_points yields one code point per character, so the two bytes of the second character
  // become one.
  const auto points = path_code_points(path_from_utf8("a\xC3\xA4"));
  EXPECT_EQ(points, (std::u32string{U'a', U'\u00E4'}));
}

}  // namespace
}  // namespace kestrilo::platform
