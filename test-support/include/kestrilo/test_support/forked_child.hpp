// A copy of the test's own process (POSIX) that does one thing, as the test's user or as
// another, holds on to what it made until the test ends it, and then dies at once with nothing
// of it run on the way out: a process that holds a resource (a name, a lock, a socket), or one
// of another user that tries the test's resources.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

namespace kestrilo::test {

// The user that runs nothing of its own on every Linux system.
inline constexpr uid_t kNobodyUser = 65534;

class ForkedChild {
 public:
  // Forks; the child takes on user (and group) `user` when given, runs `work` and, whatever
  // `work` answered, waits to be ended. Returns when `work` has answered. Fork the test's process
  // only while it runs no other thread.
  ForkedChild(std::optional<uid_t> user, const std::function<bool()>& work);
  ~ForkedChild();  // end()
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  // The child took on the user and `work` answered true.
  bool ready() const { return ready_; }
  // Kills the child (SIGKILL) and reaps it.
  void end();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace kestrilo::test
