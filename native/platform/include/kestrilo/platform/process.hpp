#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrilo/platform/error.hpp"

namespace kestrilo::platform {

// A program started with its standard input and output on pipes to this process.
class ChildProcess {
 public:
  // Starts `program` with no arguments, this process's working folder and environment, standard
  // input and output each on a new pipe, standard error shared with this process, and no console
  // window (CREATE_NO_WINDOW on Windows). No other handle of this process is passed on.
  static Result<ChildProcess> spawn(const std::filesystem::path& program);

  // Writes all of `bytes` to the child's standard input. A child that has gone away makes this
  // fail (it never raises a signal).
  Result<void> write_stdin(std::string_view bytes);
  // Closes this end of the standard-input pipe, so that the child sees the end of its input.
  void close_stdin();

  // Reads at most `size` bytes of the child's standard output; 0 means the output has ended.
  Result<std::size_t> read_stdout(char* buffer, std::size_t size);
  void close_stdout();

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Releases the pipes and the process handles. It never waits for the child and never stops it.
  ~ChildProcess();

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts `program` with `arguments` (not counting the program itself) and lets it run on its
// own: no pipe, no handle of this process passed on, nobody waiting for it; it keeps running
// when this process ends. Fails with the system's error when the program cannot be started.
Result<void> start_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments);

// The arguments this process was started with, the program path first: on Linux as the kernel
// keeps them (/proc/self/cmdline, byte for byte), on Windows the command line split by the
// system's rules.
[[nodiscard]] std::vector<std::string> process_arguments();

// Replaces this process with a new start of `program` with `arguments` (the program path
// first, as process_arguments() answers them), in place: same process, same standard streams.
// Answers only when that failed, with the system's error; on Windows, where a process cannot be
// replaced in place, always with a "not supported" error.
[[nodiscard]] Error replace_process(const std::filesystem::path& program,
                                    const std::vector<std::string>& arguments);

}  // namespace kestrilo::platform
