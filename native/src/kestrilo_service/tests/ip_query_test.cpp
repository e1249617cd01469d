// The IP-information query against a loopback endpoint that misbehaves on purpose.
#include "kestrilo/checking/ip_info.hpp"
#include "kestrilo/checking/proxy_parser.hpp"
#include "kestrilo/test_support/loopback_port.hpp"
#include "support/ip_test_server.hpp"
#include "support/printers.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>

namespace kestrilo {
namespace {

using namespace std::chrono_literals;

class IpQueryTest : public testing_support::IpTestServerSuite {
 protected:
  static IpInfo query(const std::string& mode, std::optional<std::string> token = std::nullopt,
                      QueryOptions options = {}) {
    return fetch_ip_info(token, "123", base(mode), nullptr, options);
  }
};

TEST_F(IpQueryTest, AnswersAreReadByTheirTypes) {
  const IpInfo ok = query("ok");
  EXPECT_EQ(ok, (IpInfo{.ip = "127.0.0.1",
                        .score = 0.25,
                        .quality = "high",
                        .country = "Iceland",
                        .countryCode = "IS",
                        .city = "Reykjavik",
                        .timezone = "Atlantic/Reykjavik",
                        .error = false}));

  struct Case {
    const char* mode;
    IpInfo expected;
  };
  const Case cases[] = {
      {"array", IpInfo{}},
      {"scalar", IpInfo{}},
      {"types", IpInfo{}},  // ip as a number, score as a string: both absent
      {"negative", IpInfo{.ip = "1.2.3.4", .score = -2.0}},
      {"latin1", IpInfo{.city = "M\u00fcnchen"}},
      {"utf16", IpInfo{.city = "Kyiv"}},  // the byte-order mark wins over the named charset
      {"badutf8", IpInfo{.city = "a\ufffdb"}},
      {"status/401", IpInfo{.error = true}},
      {"status/404", IpInfo{.error = true}},
      {"status/500", IpInfo{.error = true}},
      {"status/204", IpInfo{.error = true}},
      {"empty", IpInfo{.error = true}},
      {"garbage", IpInfo{.error = true}},
      {"big", IpInfo{.error = true}},
      {"redirect", IpInfo{.error = true}},
      {"reset", IpInfo{.error = true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query(c.mode, std::nullopt, QueryOptions{.timeout = 5s}), c.expected) << c.mode;
  }
}

TEST_F(IpQueryTest, TimeLimitCoversTheWholeBody) {
  const QueryOptions short_limit{.timeout = 1500ms};
  for (const char* mode : {"stall", "slowbody"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(query(mode, std::nullopt, short_limit).error) << mode;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1400ms) << mode;
    EXPECT_LT(took, 5s) << mode;
  }
}

TEST_F(IpQueryTest, TokenHeaderAndFragment) {
  // Loopback over plain http: the header goes out, "Bearer " plus the token; none without one.
  EXPECT_EQ(query("echo", "abc").city, "Bearer abc");
  EXPECT_EQ(query("echo", "").city, "Bearer ");
  EXPECT_FALSE(query("echo").city.has_value());
  // The fragment is not sent; the path ends in /ip.
  EXPECT_EQ(query("echo").country, "/echo/api/ip");
  // A token that cannot be a header value fails the query instead of splitting the header.
  EXPECT_TRUE(query("echo", "abc\r\nX-Injected: 1").error);
  EXPECT_EQ(query("echo", "a\tb").city, "Bearer a\tb");
}

TEST_F(IpQueryTest, UnusableInputsFailTheQuery) {
  EXPECT_TRUE(fetch_ip_info(std::nullopt, "1", "", nullptr).error);
  EXPECT_TRUE(fetch_ip_info(std::nullopt, "1", "127.0.0.1:1/api", nullptr).error);
  EXPECT_TRUE(fetch_ip_info(std::nullopt, "1", "ftp://127.0.0.1/api", nullptr).error);
  // Nothing listens on a fresh free port.
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/ok/api";
  EXPECT_TRUE(fetch_ip_info(std::nullopt, "1", refused, nullptr).error);
  // Proxies that cannot be used.
  for (const char* line : {"ftp://u:p@127.0.0.1:21", "127.0.0.1:70000", "127.0.0.1:\u0668\u0660"}) {
    const ProxyInfo proxy = parse_proxy_line(line);
    ASSERT_TRUE(proxy.valid) << line;
    EXPECT_TRUE(fetch_ip_info(std::nullopt, "1", base("ok"), &proxy).error) << line;
  }
}

TEST_F(IpQueryTest, ManyQueriesInOneLoopKeepTheirOrder) {
  const std::string failing = base("status/500"), echo = base("echo");
  std::vector<IpQuery> queries;
  for (int i = 0; i < 300; ++i) {
    queries.push_back(IpQuery{std::nullopt, std::to_string(i), i % 3 == 0 ? failing : echo});
  }
  const auto answers = fetch_ip_info_all(queries);
  ASSERT_EQ(answers.size(), queries.size());
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(answers[i].error, i % 3 == 0) << i;
  }
  EXPECT_TRUE(fetch_ip_info_all({}).empty());
}

// With fewer descriptors free than queries, the loop runs as many as fit and starts the next as
// each ends: every query is answered, none fails for the machine's shortage.
TEST_F(IpQueryTest, MoreQueriesThanFreeDescriptorsAreAllAnswered) {
  ASSERT_FALSE(query("ok").error);  // the first query raises the limit; lower it afterwards
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto open_now = static_cast<rlim_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
  // Room for some hundred transfers, shared by several event loops; for a few dozen, in one
  // loop; then for one (the check keeps a reserve it never uses).
  for (const rlim_t headroom : {rlim_t{256 + 300}, rlim_t{256 + 40}, rlim_t{8}}) {
    rlimit low = saved;
    low.rlim_cur = open_now + headroom;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const std::string echo = base("echo");
    std::vector<IpQuery> queries;
    for (int i = 0; i < 400; ++i) {
      queries.push_back(IpQuery{std::nullopt, std::to_string(i), echo});
    }
    const auto answers = fetch_ip_info_all(queries);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(answers.size(), queries.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_FALSE(answers[i].error) << "headroom " << headroom << ", query " << i;
    }
  }
}

}  // namespace
}  // namespace kestrilo
