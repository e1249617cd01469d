/*
 * Keeps a mutex-guarded list of weak pointers to open connections in the order they were added, so
 * the front is the oldest. Sessions add themselves and remove themselves through their list
 * iterator, which stays valid while other entries come and go. Shutting down marks the tracker,
 * tells each live session to finish, and runs the drained callback once the list is empty. Every
 * callback and every session call runs outside the lock, because a session's destructor calls
 * remove, which takes the same non-recursive mutex.
 */
#include "http/session_tracker.hpp"

#include <vector>

namespace kestrilo::online {

SessionTracker::Handle SessionTracker::add(std::weak_ptr<TrackedSession> session) {
  std::lock_guard lock(mutex_);
  return sessions_.insert(sessions_.end(), std::move(session));
}

void SessionTracker::remove(Handle handle) {
  std::function<void()> drained;
  {
    std::lock_guard lock(mutex_);
    sessions_.erase(handle);
    // The callback is copied under the lock and called after it is released, so the callback may
    // use the tracker without deadlocking.
    if (shutting_down_ && sessions_.empty()) drained = on_drained_;
  }
  if (drained) drained();
}

void SessionTracker::on_drained(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  on_drained_ = std::move(callback);
}

std::size_t SessionTracker::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

bool SessionTracker::shutting_down() const {
  std::lock_guard lock(mutex_);
  return shutting_down_;
}

bool SessionTracker::shed_oldest_idle() {
  std::shared_ptr<TrackedSession> victim;
  // The connections looked at are let go outside the lock: the last one to go removes itself.
  std::vector<std::shared_ptr<TrackedSession>> looked_at;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : sessions_) {  // oldest first
      auto session = weak.lock();
      if (!session) continue;
      if (session->idle()) {
        victim = std::move(session);
        break;
      }
      looked_at.push_back(std::move(session));
    }
  }
  if (!victim) return false;
  victim->shed();
  return true;
}

void SessionTracker::shut_down_all() {
  std::vector<std::shared_ptr<TrackedSession>> open;
  std::function<void()> drained;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    for (const auto& weak : sessions_) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
    if (sessions_.empty()) drained = on_drained_;
  }
  for (const auto& session : open) session->shut_down();
  if (drained) drained();
}

}  // namespace kestrilo::online
