#pragma once

// Child processes and free loopback ports for the engine's tests.

#include <chrono>
#include <string>
#include <vector>

namespace kestrilo::testing_support {

// A child started with its arguments; killed (SIGKILL) and reaped when this goes away.
class TestProcess {
 public:
  explicit TestProcess(std::vector<std::string> argv, bool capture_stdout = false);
  ~TestProcess();
  TestProcess(TestProcess&& other) noexcept;
  TestProcess& operator=(TestProcess&&) = delete;
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  // The first line the child writes to standard output (capture_stdout only).
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the child to end: its exit code (128 + the signal when a signal ended it), or -1
  // when it still runs after `limit`.
  int wait_exit(std::chrono::milliseconds limit);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int stdout_fd_ = -1;
};

// A TCP port on `address` that nothing listens on right now.
int free_port(const std::string& address = "127.0.0.1");

// Waits until something accepts TCP connections on address:port.
bool wait_for_port(const std::string& address, int port,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

// A fresh private temporary folder, removed with everything in it when this goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Runs a command to its end; its exit status.
int run_command(const std::vector<std::string>& argv);

// Runs a command to its end; what it wrote to standard output.
std::string command_output(const std::vector<std::string>& argv);

// Whether an executable of this name is on PATH or at this path.
bool have_program(const std::string& name);

}  // namespace kestrilo::testing_support
