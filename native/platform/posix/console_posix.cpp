#include <signal.h>

#include <cerrno>
#include <ctime>

#include "kestrilo/platform/console.hpp"

namespace kestrilo::platform {
namespace {

sigset_t pipe_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

BrokenPipeGuard::BrokenPipeGuard() {
  const sigset_t set = pipe_signal();
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &set, &previous) == 0) {
    blocked_ = true;
    was_blocked_ = sigismember(&previous, SIGPIPE) == 1;
  }
}

BrokenPipeGuard::~BrokenPipeGuard() {
  if (!blocked_ || was_blocked_) return;
  const int saved_errno = errno;  // the caller may still look at its write's error
  // A SIGPIPE raised meanwhile is pending for this thread: take it back before unblocking, or
  // it would be delivered now.
  const sigset_t set = pipe_signal();
  const timespec no_wait{0, 0};
  while (sigtimedwait(&set, nullptr, &no_wait) == SIGPIPE) {
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  errno = saved_errno;
}

}  // namespace kestrilo::platform
