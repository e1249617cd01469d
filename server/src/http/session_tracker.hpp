#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace kestrilo::online {

// What the tracker needs of a connection: a way to ask it to finish and close, and whether it
// is idle.
class TrackedSession {
 public:
  virtual ~TrackedSession() = default;
  // Finish the answers already queued, read no further request, then close. Thread-safe.
  virtual void shut_down() = 0;
  // Close at once if still idle, to make room for another connection. Thread-safe.
  virtual void shed() = 0;
  // Waiting for its next (or first) request with no answer to give. Thread-safe.
  bool idle() const { return idle_.load(std::memory_order_relaxed); }

 protected:
  void set_idle(bool idle) { idle_.store(idle, std::memory_order_relaxed); }

 private:
  std::atomic<bool> idle_{false};
};

// The open connections, for the connection limit and for a graceful shutdown.
class SessionTracker {
 public:
  using Handle = std::list<std::weak_ptr<TrackedSession>>::iterator;

  Handle add(std::weak_ptr<TrackedSession> session);
  void remove(Handle handle);
  std::size_t size() const;
  // Asks every open connection to finish; connections opened later are told at once.
  void shut_down_all();
  // Sheds the connection idle the longest (the oldest of the idle ones); false when none is.
  bool shed_oldest_idle();
  bool shutting_down() const;
  // Called (on the thread that closed the last one) once shutting down with no connection left.
  void on_drained(std::function<void()> callback);

 private:
  mutable std::mutex mutex_;
  std::list<std::weak_ptr<TrackedSession>> sessions_;
  bool shutting_down_ = false;
  std::function<void()> on_drained_;
};

}  // namespace kestrilo::online
