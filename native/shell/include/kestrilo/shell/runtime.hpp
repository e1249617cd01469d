#pragma once
// The async runtime: a fixed pool of worker threads for short tasks, and threads of their own
// for tasks that block for long. Tasks are detached: nothing waits for one unless its caller
// keeps its own handle (a future of its own making).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrilo::shell {

class Runtime {
 public:
  // `threads` == 0: one per processor this process may run on, at least 2.
  explicit Runtime(std::size_t threads = 0);
  // Lets running tasks finish, on the pool and on their own threads; drops pool tasks not yet
  // started.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Thread-safe: runs `task` on a worker of the pool. For short tasks: a task that blocks holds
  // its worker, and every task queued behind it waits. A task that throws is caught and
  // reported on standard error.
  void spawn(std::function<void()> task);
  // Thread-safe: runs `task` on a thread of its own, for work that blocks for long (a proxy
  // check waits up to its time limit): it holds no worker of the pool, so no other task waits
  // for it. When no thread can be started the task goes to the pool instead.
  void spawn_blocking(std::function<void()> task);

  std::size_t size() const noexcept { return workers_.size(); }
  // The processors this process may run on (its affinity mask), at least 1.
  static std::size_t available_processors() noexcept;

 private:
  struct Dedicated {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void work();
  void join_finished_locked();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::list<Dedicated> dedicated_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kestrilo::shell
