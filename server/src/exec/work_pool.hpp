// Threads of their own for work that blocks (password hashing, database calls, file reads), so
// that the I/O threads only ever wait on sockets: a slow job delays the requests queued behind
// it in the same pool, never the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrilo::online {

class WorkPool {
 public:
  // `threads` run the jobs (at least one); at most `queue_limit` jobs wait for a free thread. A
  // job that a free thread has yet to pick up is not waiting for one: a pool with idle threads
  // takes as many jobs more.
  WorkPool(std::string name, unsigned threads, std::size_t queue_limit);
  // Runs what is still queued, then joins the threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job`. False, and the job is not run, when the queue is full or the pool stopped.
  // A job must not throw.
  bool try_post(std::function<void()> job);
  // Takes no more jobs, runs those already queued, and joins the threads. Idempotent.
  void stop();

  const std::string& name() const { return name_; }
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }
  std::size_t queue_limit() const { return queue_limit_; }

 private:
  void work();

  const std::string name_;
  const std::size_t queue_limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t free_ = 0;  // threads not running a job; the first queued jobs are theirs
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kestrilo::online
