// A program that a test starts as a child process (POSIX): in a process group of its own, with
// its environment and its output where the test wants them, and ended with everything it
// started when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrilo::test {

struct ChildOptions {
  // Changes to this process's environment for the child, in order: "NAME=value" sets NAME,
  // "NAME=" removes it.
  std::vector<std::string> environment = {};
  // Standard output into a pipe that read_line() and read_output() read.
  bool capture_output = false;
  // Otherwise, when not empty: standard output (and standard error) into these files, created
  // afresh with mode 0600. One path for both gives one file in the order written.
  std::filesystem::path output_file = {};
  std::filesystem::path error_file = {};
  // When not 0, the child's soft and hard limit of open files, as under a system's default.
  std::uint64_t open_file_limit = 0;
};

class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH when it names no folder) with the arguments after it; its
  // standard input reads nothing. Throws std::runtime_error naming the program and the cause
  // when it cannot be started.
  explicit ChildProcess(std::vector<std::string> argv, const ChildOptions& options = {});
  // Kills the child's whole process group (SIGKILL) when the child still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's process id (also its process group's), or -1 once it has been reaped.
  pid_t pid() const noexcept { return pid_; }

  // The next line of captured output, without its newline. Throws std::runtime_error when none
  // is complete within `limit` or the output ends first.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The captured output from here until the child closes it, or what came within `limit`.
  std::string read_output(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Waits for the child to end: its exit code (128 + the signal when a signal ended it), or -1
  // when it still runs after `limit`.
  int wait(std::chrono::milliseconds limit);
  // Sends `signal` to the child alone.
  void signal(int signal) const;
  // Kills the child's process group now and reaps the child.
  void kill();

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string pending_;  // captured output read past the last line handed out
};

// Runs a command to its end: its exit code, or -1 when it cannot be started or is killed for
// running past `limit`.
int run_command(const std::vector<std::string>& argv,
                std::chrono::milliseconds limit = std::chrono::minutes(2));

// Runs a command to its end: what it wrote to standard output (empty when it cannot start).
std::string command_output(const std::vector<std::string>& argv,
                           std::chrono::milliseconds limit = std::chrono::minutes(2));

}  // namespace kestrilo::test
