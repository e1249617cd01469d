#include "kestrilo/shell/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace kestrilo::shell {

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void Runtime::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      // A detached task has nobody to hand its failure to; this is the one place it shows.
      std::fprintf(stderr, "async task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "async task failed with an unknown exception\n");
    }
  }
}

}  // namespace kestrilo::shell
