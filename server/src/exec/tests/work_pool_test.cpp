// The work pool: every queued job runs, and nothing beyond its queue is taken.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "exec/work_pool.hpp"

namespace kestrilo::online {
namespace {

TEST(WorkPool, RunsEveryQueuedJobAndRefusesBeyondItsQueue) {
  WorkPool pool("test", 1, 2);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.try_post([&] {
    running.set_value();
    released.wait();
    ++ran;
  }));
  running.get_future().wait();  // the one thread is busy from here on
  EXPECT_TRUE(pool.try_post([&] { ++ran; }));
  EXPECT_TRUE(pool.try_post([&] { ++ran; }));
  EXPECT_FALSE(pool.try_post([&] { ++ran; })) << "two wait already";
  release.set_value();
  pool.stop();
  EXPECT_EQ(ran, 3) << "stopping runs what was queued";
  EXPECT_FALSE(pool.try_post([&] { ++ran; })) << "a stopped pool takes nothing";
}

}  // namespace
}  // namespace kestrilo::online
