#include "kestrilo/checking/proxy_parser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace kestrilo {
namespace {

struct LineCase {
  const char* name;
  std::string line;
  bool valid;
  std::string type;
  std::string host;
  std::string port;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

std::ostream& operator<<(std::ostream& out, const LineCase& c) { return out << c.name; }

const std::string kNone;
const std::optional<std::string> kAbsent;

LineCase invalid(const char* name, std::string line) {
  return {name, std::move(line), false, "unknown", "", "", kAbsent, kAbsent};
}

class ParseLine : public testing::TestWithParam<LineCase> {};

TEST_P(ParseLine, MatchesTheLineForms) {
  const LineCase& c = GetParam();
  const ProxyInfo entry = parse_proxy_line(c.line);
  EXPECT_EQ(entry.uri, c.line);
  EXPECT_EQ(entry.valid, c.valid);
  EXPECT_EQ(entry.type, c.type);
  EXPECT_EQ(entry.host, c.host);
  EXPECT_EQ(entry.port, c.port);
  EXPECT_EQ(entry.username, c.username);
  EXPECT_EQ(entry.password, c.password);
  EXPECT_FALSE(entry.session_id.has_value());
  EXPECT_FALSE(entry.res.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseLine,
    testing::Values(
        // Form 4: host and port.
        LineCase{"host_port", "1.2.3.4:8080", true, "http", "1.2.3.4", "8080", kAbsent, kAbsent},
        LineCase{"name_with_dash_underscore", "my-proxy_1.example:3128", true, "http",
                 "my-proxy_1.example", "3128", kAbsent, kAbsent},
        LineCase{"port_unchecked", "h:0000099999", true, "http", "h", "0000099999", kAbsent,
                 kAbsent},
        LineCase{"unicode_host", "прокси.рф:80", true, "http", "прокси.рф", "80", kAbsent, kAbsent},
        LineCase{"arabic_indic_port", "host:\u0668\u0660", true, "http", "host", "\u0668\u0660",
                 kAbsent, kAbsent},
        LineCase{"combining_mark_and_zwj", "e\u0301x\u200d:1", true, "http", "e\u0301x\u200d", "1",
                 kAbsent, kAbsent},
        invalid("empty", ""), invalid("blank_before", " host:80"),
        invalid("blank_after", "host:80 "), invalid("tab_after", "host:80\t"),
        invalid("cr_after", "host:80\r"), invalid("lf_after", "host:80\n"),
        invalid("lf_before", "\nhost:80"), invalid("ipv6_bracketed", "[::1]:8080"),
        invalid("no_port", "host:"), invalid("letters_port", "host:8o"),
        invalid("superscript_digit_port", "host:\u00b2"),  // superscript two is No, not Nd
        invalid("roman_numeral_port", "host:\u2167"),      // Nl, not Nd
        invalid("symbol_in_host", "ho$t:80"), invalid("invalid_utf8", "h\xff:80"),
        // Form 1: host:port:user:password.
        LineCase{"colon_form", "h.example:8080:user:secret", true, "http", "h.example", "8080",
                 "user", "secret"},
        LineCase{"colon_form_password_colons_ats", "h:1:u:p:a@s s", true, "http", "h", "1", "u",
                 "p:a@s s"},
        LineCase{"colon_form_empty_password", "h:1:u:", true, "http", "h", "1", "u", ""},
        LineCase{"colon_form_trailing_cr_blank", "h:1:u:pw \r", true, "http", "h", "1", "u", "pw"},
        LineCase{"colon_form_unicode_spaces", "h:1:u:\u3000\u00a0p w\u2029\u0085", true, "http",
                 "h", "1", "u", "p w"},
        LineCase{"colon_form_bom_not_trimmed", "h:1:u:\ufeffp", true, "http", "h", "1", "u",
                 "\ufeffp"},
        invalid("colon_form_lf_in_password", "h:1:u:p\nq"),
        invalid("colon_form_empty_user", "h:1::p"),
        // Form 2: host:port@user:password.
        LineCase{"at_form", "h:1@user:pass", true, "http", "h", "1", "user", "pass"},
        LineCase{"at_form_password_with_at", "h:1@u:p@q:r", true, "http", "h", "1", "u", "p@q:r"},
        LineCase{"user_pass_at_host_port_digit_password", "alice:1234@proxy.example:8080", true,
                 "http", "alice", "1234", "proxy.example", "8080"},
        invalid("user_pass_at_host_port_other_password", "alice:s3cret@proxy.example:8080"),
        // Form 3: scheme://user:password@host:port.
        LineCase{"url_form", "socks5://u:p@h:1080", true, "socks5", "h", "1080", "u", "p"},
        LineCase{"url_form_capital_scheme", "HTTPS://u:p@h:1", true, "HTTPS", "h", "1", "u", "p"},
        LineCase{"url_form_password_to_last_at", "http://u:a@b:c@h:1", true, "http", "h", "1", "u",
                 "a@b:c"},
        LineCase{"url_form_empty_password", "http://u:@h:1", true, "http", "h", "1", "u", ""},
        LineCase{"url_form_password_blanks_trimmed", "http://u: p q @h:1", true, "http", "h", "1",
                 "u", "p q"},
        LineCase{"url_form_scheme_unknown", "unknown://u:p@h:1", true, "unknown", "h", "1", "u",
                 "p"},
        invalid("url_form_after_port", "http://u:p@h:1/"),
        invalid("url_form_cr_after_port", "http://u:p@h:1\r"),
        invalid("url_form_dash_in_scheme", "socks-5://u:p@h:1"),
        invalid("url_form_lf_in_password", "http://u:p\n@h:1"),
        // The form without credentials, after the four.
        LineCase{"url_without_credentials", "socks5://1.2.3.4:1080", true, "socks5", "1.2.3.4",
                 "1080", kAbsent, kAbsent},
        LineCase{"url_without_credentials_socks5h", "socks5h://h.example:9", true, "socks5h",
                 "h.example", "9", kAbsent, kAbsent},
        invalid("url_without_credentials_no_port", "socks5://h:"),
        invalid("url_without_credentials_trailing", "socks5://h:1 "),
        invalid("url_without_host", "socks5://:1")),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(ParseLine, HugeHostileLinesParseInLinearTime) {
  const std::size_t size = 1 << 20;
  std::string colons_and_ats;
  for (std::size_t i = 0; i < size; ++i) colons_and_ats += (i % 3 == 0) ? '@' : ':';
  std::string url_like = "http://u:" + std::string(size, '@') + "h:1x";
  std::string word_run = std::string(size, 'a') + ":" + std::string(size, '1') + ":u:p";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(parse_proxy_line(colons_and_ats).valid);
  EXPECT_FALSE(parse_proxy_line(url_like).valid);
  const ProxyInfo long_entry = parse_proxy_line(word_run);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(long_entry.valid);
  EXPECT_EQ(long_entry.host.size(), size);
  // Generous for a sanitizer build; a backtracking engine takes minutes here.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(ParseList, OneEntryPerLineInOrderEachWithItsOwnId) {
  const std::vector<std::string> lines = {"h:1", "bad", "h:1", "", "socks5://u:p@h:2"};
  const auto entries = parse_proxy_list(lines);
  ASSERT_EQ(entries.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(entries[i].uri, lines[i]);
    ASSERT_TRUE(entries[i].session_id.has_value());
    EXPECT_FALSE(entries[i].res.has_value());
  }
  EXPECT_NE(*entries[0].session_id, *entries[2].session_id);
  EXPECT_TRUE(parse_proxy_list({}).empty());
}

}  // namespace
}  // namespace kestrilo
