// Cross-checks the hand-written matcher against ICU's backtracking regex engine on random lines
// built from the characters that decide the forms. ICU's defaults differ from the line forms in
// two places, both fixed here: '$' becomes \z (ICU's '$' also matches before a final line
// terminator) and UREGEX_UNIX_LINES makes '.' exclude only LF.
#include "kestrilo/checking/proxy_parser.hpp"
#include "support/printers.hpp"

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <random>

namespace kestrilo {
namespace {

struct Group {
  int type = 0;                        // 0: the fixed "http"
  int host, port, username, password;  // 0: absent
};

// Group numbers per form, as the parser maps them.
constexpr Group kGroups[5] = {
    {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {1, 4, 5, 2, 3}, {0, 1, 2, 0, 0}, {1, 2, 3, 0, 0}};

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString trim(const icu::UnicodeString& text) {
  int32_t begin = 0, end = text.length();
  while (begin < end && u_isUWhiteSpace(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  while (end > begin && u_isUWhiteSpace(text.char32At(text.moveIndex32(end, -1)))) {
    end = text.moveIndex32(end, -1);
  }
  return text.tempSubStringBetween(begin, end);
}

class RegexReference {
 public:
  RegexReference() {
    for (std::string_view pattern : PROXY_LINE_PATTERNS) {
      std::string adapted(pattern);
      adapted.replace(adapted.size() - 1, 1, "\\z");
      UErrorCode status = U_ZERO_ERROR;
      patterns_.emplace_back(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(adapted),
                                                        UREGEX_UNIX_LINES, status));
      EXPECT_TRUE(U_SUCCESS(status)) << adapted;
    }
  }

  ProxyInfo parse(const std::string& line) const {
    ProxyInfo entry;
    entry.uri = line;
    entry.type = "unknown";
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
    for (std::size_t form = 0; form < patterns_.size(); ++form) {
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::RegexMatcher> m(patterns_[form]->matcher(text, status));
      if (!m->matches(status)) continue;
      const Group& g = kGroups[form];
      const auto group = [&](int n) { return m->group(n, status); };
      entry.type = g.type ? utf8(group(g.type)) : "http";
      entry.host = utf8(trim(group(g.host)));
      entry.port = utf8(trim(group(g.port)));
      if (g.username) {
        entry.username = utf8(trim(group(g.username)));
        entry.password = utf8(trim(group(g.password)));
      }
      entry.valid = true;
      break;
    }
    return entry;
  }

 private:
  std::vector<std::unique_ptr<icu::RegexPattern>> patterns_;
};

TEST(ParseLineAgainstRegex, AgreesOnRandomLines) {
  // Runs of letters and digits of several scripts, a mark, a join control, the separators,
  // white space of several kinds; separators and runs are frequent enough to hit every form.
  const std::vector<std::string> alphabet = {
      "ab",  "Z",  "é",  "я",  "_",  "1",      "80",     "٣", "\u0301", "\u200d", "h.x",
      "a-b", "12", "7",  ":",  ":",  ":",      ":",      "@", "@",      "://",    "://",
      "/",   " ",  "\t", "\r", "\n", "\u00a0", "\u3000", "$", "\ufeff", "²"};
  RegexReference reference;
  std::mt19937 rng(7);
  int valid = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string line;
    const auto piece = [&] {
      std::string out;
      for (int k = 1 + static_cast<int>(rng() % 2); k > 0; --k) {
        out += alphabet[rng() % alphabet.size()];
      }
      return out;
    };
    if (rng() % 4 == 0) {
      for (int k = static_cast<int>(rng() % 10); k > 0; --k)
        line += alphabet[rng() % alphabet.size()];
    } else {
      // The shape of one of the forms, with random fields.
      static const char* const kShapes[] = {"%:%:%:%", "%:%@%:%", "%://%:%@%:%", "%:%", "%://%:%"};
      for (const char* c = kShapes[rng() % 5]; *c; ++c) {
        if (*c == '%') {
          line += piece();
        } else {
          line += *c;
        }
      }
    }
    const ProxyInfo expected = reference.parse(line);
    ASSERT_EQ(parse_proxy_line(line), expected) << "line: " << line;
    valid += expected.valid;
  }
  EXPECT_GT(valid, 300);  // the alphabet reaches every form often enough to mean something
}

}  // namespace
}  // namespace kestrilo
