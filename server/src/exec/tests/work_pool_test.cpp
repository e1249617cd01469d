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

// Jobs posted faster than the pool's threads wake to take them: every idle thread's job sits in
// the queue for a moment, and counting it as waiting would refuse a job the limit allows. However
// the threads are scheduled, exactly threads + queue limit jobs are taken.
TEST(WorkPool, JobsForIdleThreadsDoNotUseUpTheQueue) {
  constexpr unsigned kThreads = 2;
  constexpr std::size_t kQueue = 2;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    WorkPool pool("test", kThreads, kQueue);
    int taken = 0;
    for (std::size_t i = 0; i < kThreads + kQueue + 2; ++i) {
      if (pool.try_post([released] { released.wait(); })) ++taken;
    }
    release.set_value();
    pool.stop();
    ASSERT_EQ(taken, static_cast<int>(kThreads + kQueue));
  }
}

}  // namespace
}  // namespace kestrilo::online
