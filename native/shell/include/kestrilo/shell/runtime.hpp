#pragma once
// The async runtime: a fixed pool of worker threads running tasks. Tasks are detached: nothing
// waits for one unless its caller keeps its own handle (a future of its own making).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrilo::shell {

class Runtime {
 public:
  // `threads` == 0: one per hardware thread, at least 2.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();  // lets running tasks finish, drops tasks not yet started
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Thread-safe. A task that throws is caught and reported on standard error.
  void spawn(std::function<void()> task);
  std::size_t size() const noexcept { return workers_.size(); }

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kestrilo::shell
