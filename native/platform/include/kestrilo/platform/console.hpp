#pragma once

#include <ostream>

// Diagnostics lines on the standard streams.
namespace kestrilo::platform {

// While one lives, a write on this thread to a pipe that nobody reads any more fails (EPIPE)
// instead of ending the process with SIGPIPE. Nothing to do on Windows, which has no such signal.
class BrokenPipeGuard {
 public:
  BrokenPipeGuard();
  BrokenPipeGuard(const BrokenPipeGuard&) = delete;
  BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;
  ~BrokenPipeGuard();

 private:
  bool blocked_ = false;
  bool was_blocked_ = false;
};

// Writes one line (the pieces and a line feed) and flushes it, so that it keeps its place among
// the lines of the other stream. When nobody reads the stream the line is lost quietly.
template <class... Pieces>
void write_line(std::ostream& out, const Pieces&... pieces) {
  const BrokenPipeGuard guard;
  (out << ... << pieces) << '\n';
  out.flush();
}

}  // namespace kestrilo::platform
