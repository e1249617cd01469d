/*
 * Network-free tests of the query plan and result helpers: the query URL built from the API base,
 * the rule for when the token may go out, the proxy URL with its credentials, protocol selection,
 * and the ProxyResult made from an answer. Each test runs a table of inputs against the expected
 * output.
 */
#include "kestrilo/checking/check_service.hpp"
#include "kestrilo/checking/ip_info.hpp"
#include "kestrilo/checking/proxy_parser.hpp"
#include "query_plan.hpp"

#include <gtest/gtest.h>

namespace kestrilo {
namespace {

TEST(QueryUrl, BuiltFromTheApiBase) {
  struct Case {
    const char* base;
    const char* url;
  };
  const Case cases[] = {
      {"https://svc.example/api", "https://7.svc.example/api/ip#7"},
      {"https://svc.example/api///", "https://7.svc.example/api/ip#7"},
      {"https://a/https://b/", "https://7.a/https://b/ip#7"},
      {"http://svc.example/api", "http://svc.example/api/ip#7"},
      {"HTTPS://svc.example/api", "HTTPS://svc.example/api/ip#7"},
      {"", "/ip#7"},
      {"///", "/ip#7"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_ip_query_url(c.base, "7"), c.url) << c.base;
}

TEST(TokenRule, PlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://1.svc.example/api/ip#1", true},
      {"HTTPS://svc.example/api/ip#1", true},
      {"http://svc.example/api/ip#1", false},
      {"http://203.0.113.5:8787/api/ip#1", false},
      {"http://127.0.0.1:8787/api/ip#1", true},
      {"http://127.9.8.7/api/ip#1", true},
      {"http://[::1]:8787/api/ip#1", true},
      {"http://[::ffff:127.0.0.1]/ip#1", true},
      {"http://localhost:8787/ip#1", true},
      {"http://LOCALHOST./ip#1", true},
      {"http://a.localhost/ip#1", true},
      {"http://localhost.example/ip#1", false},
      {"http://127.0.0.1.example/ip#1", false},
      {"/ip#1", false},
      {"http://[::2]/ip#1", false},
      {"http://128.0.0.1/ip#1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_send_token(c.url), c.allowed) << c.url;
}

TEST(ProxyUrl, CredentialsOnlyWhenBothPresentInsertedUnchanged) {
  // The password's "%41" and "@" are copied byte for byte. Credentials appear only when both
  // username and password are set, and an empty password still counts as set.
  ProxyInfo p = parse_proxy_line("socks5://u:p%41@ss@h:1080");
  EXPECT_EQ(build_proxy_url(p), "socks5://u:p%41@ss@h:1080");
  p.password.reset();
  EXPECT_EQ(build_proxy_url(p), "socks5://h:1080");
  p.password = "";
  EXPECT_EQ(build_proxy_url(p), "socks5://u:@h:1080");
  p.username.reset();
  EXPECT_EQ(build_proxy_url(p), "socks5://h:1080");
}

TEST(Selection, ProtocolIsACaseSensitiveSubstringOfTheType) {
  struct Case {
    const char* line;
    const char* protocol;
    bool selected;
  };
  // A bare host:port parses as type http. An empty protocol selects every parsed line, even an
  // unknown scheme, but never an unparseable one.
  const Case cases[] = {
      {"h:1", "http", true},
      {"h:1", "https", false},
      {"https://u:p@h:1", "http", true},
      {"https://u:p@h:1", "https", true},
      {"socks5h://h:1", "socks5", true},
      {"SOCKS5://h:1", "socks5", false},
      {"socks5://h:1", "http", false},
      {"h:1", "", true},
      {"bad line", "", false},
      {"unknown://u:p@h:1", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_selected(parse_proxy_line(c.line), c.protocol), c.selected)
        << c.line << " / " << c.protocol;
  }
}

TEST(ProxyResultFrom, LeakAndFieldsFollowTheAnswer) {
  const ProxyInfo entry = parse_proxy_line("socks5://u:p@h:1080");
  const IpInfo answer{.ip = "198.51.100.1", .score = 0.5, .country = "X", .error = false};

  // A leak means the answer's ip equals the machine's own address, so an empty own address against
  // an empty answer ip counts as one. A failed answer never does, and it carries no ip.
  ProxyResult leak = make_proxy_result(entry, "198.51.100.1", "5", answer);
  EXPECT_EQ(leak.proxyUrl, "socks5_h:1080");
  EXPECT_TRUE(leak.ipLeakingError);
  EXPECT_EQ(leak.sessionId, "5");
  EXPECT_EQ(leak.score, 0.5);
  EXPECT_EQ(leak.country, "X");
  EXPECT_FALSE(leak.quality.has_value());

  EXPECT_FALSE(make_proxy_result(entry, "", "5", answer).ipLeakingError);
  EXPECT_TRUE(make_proxy_result(entry, "", "5", IpInfo{.ip = ""}).ipLeakingError);

  const ProxyResult failed = make_proxy_result(entry, "", "5", IpInfo{.error = true});
  EXPECT_TRUE(failed.error);
  EXPECT_FALSE(failed.ipLeakingError);
  EXPECT_FALSE(failed.ip.has_value());
}

}  // namespace
}  // namespace kestrilo
