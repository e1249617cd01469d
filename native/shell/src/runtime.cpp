#include "kestrilo/shell/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

namespace kestrilo::shell {
namespace {

void run_task(const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    // A detached task has nobody to hand its failure to; this is the one place it shows.
    std::fprintf(stderr, "async task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "async task failed with an unknown exception\n");
  }
}

}  // namespace

std::size_t Runtime::available_processors() noexcept {
  // A process held to a few processors (taskset, a container's cpuset) sees them here; the
  // hardware count would name every processor of the machine.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) threads = std::max<std::size_t>(2, available_processors());
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

Runtime::~Runtime() {
  std::list<Dedicated> dedicated;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    dedicated.swap(dedicated_);
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
  for (auto& own : dedicated) own.thread.join();
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void Runtime::spawn_blocking(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    join_finished_locked();
    // Shared, so that the task is still here when the thread cannot be started.
    auto shared = std::make_shared<std::function<void()>>(std::move(task));
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      dedicated_.push_back({std::thread([shared, done] {
                              run_task(*shared);
                              *shared = nullptr;  // what the task holds goes with it
                              done->store(true);
                            }),
                            done});
      return;
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "async task runs on the pool: no thread of its own (%s)\n", e.what());
    }
    queue_.push_back(std::move(*shared));
  }
  wake_.notify_one();
}

void Runtime::join_finished_locked() {
  // A finished thread only returns; joining it takes no time.
  for (auto it = dedicated_.begin(); it != dedicated_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = dedicated_.erase(it);
    } else {
      ++it;
    }
  }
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
    run_task(task);
  }
}

}  // namespace kestrilo::shell
