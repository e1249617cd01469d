// Checks of lists that hold more than working proxies, in a rig whose proxies are known by name:
// lines libcurl refuses, and names the resolver never answers, must cost no working proxy of
// the same list its result or its time.
#include "support/named_proxy_rig.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>

#include "kestrilo/test_support/child_process.hpp"
#include "kestrilo/test_support/load_average.hpp"

namespace kestrilo {
namespace {

using namespace std::chrono_literals;
using testing_support::NamedProxyRig;
using Clock = std::chrono::steady_clock;

// Lines that read as proxies and that libcurl refuses to use as one: a port past 65535, a port
// of six digits, a port in other digits than ASCII ones, a host with an empty label, a
// password holding '#'.
const std::vector<std::string> kRefusedLines = {"127.0.0.1:65536", "127.0.0.1:108000",
                                                "127.0.0.1:\u0661\u0660\u0668\u0660", "a..b:1",
                                                "127.0.0.1:3129:u:p#x"};

class NamedProxyTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto why = NamedProxyRig::unavailable(KESTRILO_SERVICE_BINARY);
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // The entries of one check of `lines` inside the client's namespace, and how long it took.
  static nlohmann::json check(const NamedProxyRig& rig, const std::vector<std::string>& lines,
                              int limit_seconds, Clock::duration& took) {
    std::vector<std::string> argv = {KESTRILO_RIG_CLIENT, "--limit", std::to_string(limit_seconds),
                                     NamedProxyRig::api_base(), ""};
    argv.insert(argv.end(), lines.begin(), lines.end());
    const auto started = Clock::now();
    const std::string out = test::command_output(rig.client(argv), 5min);
    took = Clock::now() - started;
    return nlohmann::json::parse(out);
  }
};

TEST_F(NamedProxyTest, RefusedLinesLeaveEveryLaterQueryItsOwnResult) {
  NamedProxyRig rig("kr" + std::to_string(getpid()), KESTRILO_SERVICE_BINARY, 4);
  // Refused lines first, so that their transfers have ended before the proxies' names are
  // known; then again between the working proxies.
  std::vector<std::string> lines = kRefusedLines;
  for (int k = 0; k < 40; ++k) {
    lines.push_back(rig.live(k));
    if (k % 10 == 9) lines.push_back(kRefusedLines[(k / 10) % kRefusedLines.size()]);
  }
  Clock::duration took{};
  const auto entries = check(rig, lines, 10, took);
  ASSERT_EQ(entries.size(), lines.size()) << entries.dump();
  int alive = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& entry = entries[i];
    ASSERT_EQ(entry.at("valid"), true) << lines[i];
    const auto& res = entry.at("res");
    if (lines[i].find(".live.test") == std::string::npos) {
      EXPECT_EQ(res.at("error"), true) << lines[i] << " " << res.dump();
      continue;
    }
    EXPECT_EQ(res.at("error"), false) << lines[i] << " " << res.dump();
    EXPECT_EQ(res.value("ip", ""), rig.exit_address()) << lines[i];
    alive += res.at("error") == false;
  }
  std::printf(
      "refused lines among 40 working proxies by name: %d of 40 alive after %lld ms (%s)\n", alive,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      test::load_average_text().c_str());
}

TEST_F(NamedProxyTest, DeadNamesCostNoWorkingProxyItsTime) {
  NamedProxyRig rig("kr" + std::to_string(getpid()), KESTRILO_SERVICE_BINARY, 4);
  constexpr int kDead = 300, kLive = 200, kLimitSeconds = 10;
  std::vector<std::string> lines;
  for (int k = 0; k < kDead; ++k) lines.push_back(NamedProxyRig::dead(k));
  for (int k = 0; k < kLive; ++k) lines.push_back(rig.live(k));
  Clock::duration took{};
  const auto entries = check(rig, lines, kLimitSeconds, took);
  ASSERT_EQ(entries.size(), lines.size());
  int alive = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& res = entries[i].at("res");
    const bool live = i >= kDead;
    EXPECT_EQ(res.at("error"), !live) << lines[i] << " " << res.dump();
    alive += live && res.at("error") == false;
  }
  EXPECT_EQ(alive, kLive);
  // Every query ends at its own deadline at the latest, and all of them started at once: the
  // whole check takes the limit and the start spread. The bound leaves a busy machine room.
  EXPECT_LT(took, std::chrono::seconds(kLimitSeconds) + 20s);
  std::printf(
      "%d dead names, then %d working proxies by name, %d s limit: %d alive, check "
      "took %lld ms (%s)\n",
      kDead, kLive, kLimitSeconds, alive,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      test::load_average_text().c_str());
}

}  // namespace
}  // namespace kestrilo
