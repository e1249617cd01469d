/*
 * Checks generate_session_id three ways. The first test checks format: plain decimal digits, no
 * leading zero, below SESSION_ID_LIMIT. The second checks that ids spread evenly over the range
 * and reach near its top. The third checks that four threads calling it at once get different ids.
 */
#include "kestrilo/checking/session_id.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <string>
#include <thread>

namespace kestrilo {
namespace {

TEST(SessionId, DecimalBelowTheLimitWithoutLeadingZeros) {
  for (int i = 0; i < 20000; ++i) {
    const std::string id = generate_session_id();
    ASSERT_FALSE(id.empty());
    ASSERT_LE(id.size(), 9u);
    // Only a lone "0" may start with a zero, so "042" fails while "0" and "42" pass.
    ASSERT_TRUE(id == "0" || id[0] != '0') << id;
    for (char c : id) ASSERT_TRUE(c >= '0' && c <= '9') << id;
    ASSERT_LT(std::stoull(id), SESSION_ID_LIMIT);
  }
}

TEST(SessionId, SpreadEvenlyOverTheWholeRange) {
  // Chi-square over 100 equal buckets of [0, 1e9); 99 degrees of freedom, so 160 is far past
  // the 99.99th percentile.
  constexpr int kBuckets = 100;
  constexpr int kDraws = 200000;
  std::array<int, kBuckets> counts{};
  std::uint64_t max_seen = 0;
  for (int i = 0; i < kDraws; ++i) {
    const std::uint64_t id = std::stoull(generate_session_id());
    max_seen = std::max(max_seen, id);
    // Each bucket is SESSION_ID_LIMIT / 100 wide; with the 1e9 limit that is 10,000,000, so id
    // 987,654,321 lands in bucket 98.
    ++counts[id / (SESSION_ID_LIMIT / kBuckets)];
  }
  // 200000 draws over 100 buckets gives 2000 expected per bucket.
  const double expected = static_cast<double>(kDraws) / kBuckets;
  double chi2 = 0;
  for (int n : counts) chi2 += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi2, 160.0);
  // Some draw must land in the top 1% of the range, which a uniform generator fails to do over
  // 200000 draws with negligible chance.
  EXPECT_GT(max_seen, 990'000'000u);
}

TEST(SessionId, ThreadsDrawIndependentStreams) {
  std::array<std::set<std::string>, 4> seen;
  std::vector<std::thread> threads;
  for (auto& ids : seen) {
    threads.emplace_back([&ids] {
      // Each thread writes only its own set, so the sets need no lock.
      for (int i = 0; i < 1000; ++i) ids.insert(generate_session_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  std::size_t total = 0;
  for (const auto& ids : seen) {
    // Sets drop repeats within a thread, and merging into all drops repeats across threads.
    total += ids.size();
    all.insert(ids.begin(), ids.end());
  }
  // Collisions among 4000 draws from 1e9 are rare; identical streams would give ~3000.
  EXPECT_GE(all.size(), total - 2);
}

}  // namespace
}  // namespace kestrilo
