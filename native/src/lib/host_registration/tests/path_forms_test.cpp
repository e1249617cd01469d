/*
 * Tests the three path forms with tables of inputs and their expected texts.
 */
#include <gtest/gtest.h>

#include "kestrilo/host_registration/path_forms.hpp"
#include "kestrilo/platform/text.hpp"

namespace kestrilo {
namespace {

// Only the exact upper-case prefixes are removed, and the UNC one becomes a leading double
// backslash. Any other prefix, mixed separators, an ordinary path and the empty path pass through
// unchanged.
TEST(NormalizePathForManifest, VerbatimPrefixes) {
  struct Case {
    const char* path;
    const char* normalized;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\Program Files\\Kestrilo", "C:\\Program Files\\Kestrilo"},
      {"\\\\?\\UNC\\server\\share\\dir\\x.json", "\\\\server\\share\\dir\\x.json"},
      {"\\\\?\\", ""},
      {"\\\\?\\unc\\server\\share", "unc\\server\\share"},  // lower case is an ordinary rest
      {"\\\\?\\UNC\\", "\\\\"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},  // other prefixes stay
      {"C:\\a/b\\c", "C:\\a/b\\c"},          // separators are not touched
      {"/home/u/x", "/home/u/x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_path_for_manifest(platform::path_from_utf8(c.path)), c.normalized)
        << c.path;
  }
}

TEST(DebugForm, EscapesLikeAStringLiteral) {
  struct Case {
    std::u32string text;
    std::string debug;
  };
  const Case cases[] = {
      {U"C:\\Users\\x", "\"C:\\\\Users\\\\x\""},
      {U"say \"hi\" it's", "\"say \\\"hi\\\" it's\""},  // a single quote stays
      {U"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
      {std::u32string(U"nul") + U'\0', "\"nul\\0\""},
      {U"\u00e4rger \u20ac \U0001F600", "\"\xC3\xA4rger \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {U"e\u0301", "\"e\\u{301}\""},              // combining mark
      {U"\u200b\u00ad", "\"\\u{200b}\\u{ad}\""},  // format characters do not print
      {U"\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
      {U"\u3000 ", "\"\\u{3000} \""},  // the ideographic space is escaped, the ASCII blank not
      {std::u32string{U'x', static_cast<char32_t>(0xD800)}, "\"x\\u{d800}\""},
      {U"\U000E0001", "\"\\u{e0001}\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_form_text(c.text), c.debug);
  }
}

// The display form keeps the path's bytes and its mixed separators exactly as given.
TEST(DisplayForm, IsThePathsText) {
  EXPECT_EQ(display_form(platform::path_from_utf8("C:\\d\xC3\xA4/x")), "C:\\d\xC3\xA4/x");
}

}  // namespace
}  // namespace kestrilo
