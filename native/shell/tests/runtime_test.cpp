// The async runtime: tasks that block for long run on threads of their own and hold no worker
// of the pool; the pool's size follows the processors this process may use.
#include "kestrilo/shell/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace kestrilo::shell {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeTest, BlockingTasksHoldNoWorkerOfThePool) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> short_ran;
  {
    Runtime runtime(2);
    // More blocking tasks than the pool has workers, each waiting until released.
    for (int i = 0; i < 3; ++i) runtime.spawn_blocking([released] { released.wait(); });
    runtime.spawn([&] { short_ran.set_value(); });
    EXPECT_EQ(short_ran.get_future().wait_for(10s), std::future_status::ready)
        << "a short task waited behind the blocking ones";
    release.set_value();
  }  // the destructor waits for the blocking tasks
}

TEST(RuntimeTest, FinishedBlockingTasksAreJoinedAndTheirFailuresCaught) {
  std::mutex mutex;
  std::vector<int> ran;
  {
    Runtime runtime(2);
    for (int i = 0; i < 50; ++i) {
      runtime.spawn_blocking([&, i] {
        if (i % 10 == 0) throw std::runtime_error("a failing task");
        std::lock_guard lock(mutex);
        ran.push_back(i);
      });
    }
  }
  EXPECT_EQ(ran.size(), 45u);
}

TEST(RuntimeTest, ThePoolHasOneWorkerPerProcessorThisProcessMayUseAndAtLeastTwo) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(Runtime::available_processors(), 1u);
  EXPECT_EQ(Runtime().size(), 2u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(Runtime::available_processors(), static_cast<std::size_t>(CPU_COUNT(&saved)));
  EXPECT_EQ(Runtime().size(), std::max<std::size_t>(2, CPU_COUNT(&saved)));
}

}  // namespace
}  // namespace kestrilo::shell
