/*
 * Forks a child that sets its group and then its user (setuid gives up the privilege that setgid
 * needs), runs `work`, sends a one-byte answer over a pipe and pauses until SIGKILL, so nothing of
 * the copied program runs after. A failed pipe or fork, or a child that dies before answering,
 * leaves ready() false.
 */
#include "kestrilo/test_support/forked_child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrilo::test {

ForkedChild::ForkedChild(std::optional<uid_t> user, const std::function<bool()>& work) {
  int ends[2];
  if (::pipe(ends) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ends[0]);
    const bool switched = !user || (::setgid(*user) == 0 && ::setuid(*user) == 0);
    const char answer = switched && work() ? 'y' : 'n';
    (void)!::write(ends[1], &answer, 1);
    for (;;) ::pause();
  }
  ::close(ends[1]);
  char answer = 'n';
  ready_ = pid_ > 0 && ::read(ends[0], &answer, 1) == 1 && answer == 'y';
  ::close(ends[0]);
}

ForkedChild::~ForkedChild() { end(); }

void ForkedChild::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace kestrilo::test
