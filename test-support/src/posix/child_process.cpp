/*
 * Starts a program as a child process with fork and execve, with an edited environment, its
 * standard input on /dev/null and its output sent to a pipe, a file or left as the test's. The
 * test can then read that output, signal the child, wait for it or kill it. The constructor
 * returns only once the child has reached exec or failed before it; a failure before exec comes
 * back as the child's errno through a close-on-exec report pipe. The child leads a process group
 * of its own, which kill() and the destructor end whole.
 */
#include "kestrilo/test_support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <utility>

// POSIX leaves the declaration of environ to the program; child_environment copies the current
// environment from it.
extern char** environ;

namespace kestrilo::test {

namespace {

using Clock = std::chrono::steady_clock;

// This process's environment with `changes` applied ("NAME=value" sets, "NAME=" removes).
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  // Each change first drops every entry of its name, so of two changes to one name the later wins:
  // "N=first" then "N=a=b" leaves "N=a=b", since only the first '=' splits name from value.
  for (const auto& change : changes) {
    const auto eq = change.find('=');
    const std::string prefix = change.substr(0, eq) + "=";
    std::erase_if(entries, [&](const std::string& e) { return e.starts_with(prefix); });
    // A change with an empty value, or with no '=' at all, only removes.
    if (eq != std::string::npos && eq + 1 < change.size()) entries.push_back(change);
  }
  return entries;
}

// The file that `program` names, looked up on the child's PATH when it names no folder; the
// name itself when it is found nowhere (the start then fails with the system's cause).
std::string program_file(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string dirs = "/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) dirs = entry.substr(5);
  }
  // The loop runs once past the last colon so that a trailing colon counts: "/usr/bin:" gives
  // "/usr/bin" and then an empty entry, and an empty entry, like an empty PATH, means the current
  // folder.
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;
}

// Pointers into `texts`, ended by the null that execve needs; they stay good only while `texts` is
// neither changed nor destroyed.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// In the child between fork and exec only async-signal-safe calls: tells the parent why it
// cannot go on, and ends.
[[noreturn]] void fail_in_child(int report_fd) {
  // errno is taken before the write, which may change it; _exit runs no atexit handlers and
  // flushes none of the stdio buffers copied from the parent.
  const int error = errno;
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

void open_onto(const char* path, int flags, int target, int report_fd) {
  // The opened descriptor closes at exec, while the copy that dup2 makes on `target` does not
  // carry the flag, so only `target` reaches the program; a file created here gets mode 0600 less
  // the umask.
  const int fd = ::open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0 || ::dup2(fd, target) < 0) fail_in_child(report_fd);
}

std::string error_text(int error) { return std::strerror(error); }

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const ChildOptions& options) {
  if (argv.empty()) throw std::invalid_argument("a child process needs a program");
  std::vector<std::string> env = child_environment(options.environment);
  const std::string program = program_file(argv[0], env);
  std::vector<char*> argv_c = pointers(argv);
  std::vector<char*> env_c = pointers(env);
  const std::string output_file = options.output_file.string();
  const std::string error_file = options.error_file.string();
  const bool error_with_output = !error_file.empty() && error_file == output_file;

  int output[2] = {-1, -1};
  int report[2] = {-1, -1};
  // Both pipes are close-on-exec: the report pipe's write end must close at a successful exec for
  // the parent's read below to see end of file.
  if (options.capture_output && ::pipe2(output, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot make a pipe for " + argv[0] + ": " + error_text(errno));
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    for (int fd : output) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error("cannot make a pipe for " + argv[0] + ": " + error_text(error));
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // a group of its own, which the destructor kills whole
    // Blocked signals and ignored dispositions survive fork and exec, so the child gets an empty
    // mask and default actions before it starts the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &default_action, nullptr);
    // A child that reads its standard input gets end of file at once instead of waiting on the
    // test's input.
    open_onto("/dev/null", O_RDONLY, STDIN_FILENO, report[1]);
    if (options.capture_output) {
      if (::dup2(output[1], STDOUT_FILENO) < 0) fail_in_child(report[1]);
    } else if (!output_file.empty()) {
      open_onto(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO, report[1]);
    }
    // dup2 of standard output makes both streams share one open file and one offset, so their
    // writes land in the order made.
    if (error_with_output) {
      if (::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) fail_in_child(report[1]);
    } else if (!error_file.empty()) {
      open_onto(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO, report[1]);
    }
    if (options.open_file_limit != 0) {
      const rlimit limit{options.open_file_limit, options.open_file_limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail_in_child(report[1]);
    }
    ::execve(program.c_str(), argv_c.data(), env_c.data());
    fail_in_child(report[1]);
  }
  const int fork_error = errno;
  ::close(report[1]);
  // The parent keeps only the read ends; if it held the write ends open, the read of the report
  // pipe below would never see end of file.
  if (output[1] >= 0) ::close(output[1]);
  if (pid < 0) {
    ::close(report[0]);
    if (output[0] >= 0) ::close(output[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + error_text(fork_error));
  }
  // Set here as well, so that the group exists before this returns however the child is timed.
  ::setpgid(pid, pid);
  pid_ = pid;
  output_fd_ = output[0];

  // The report pipe closes at the exec; an errno on it means the child never got there.
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole int means the child failed before exec and has already exited with 127, so it is
  // reaped here; end of file means exec succeeded.
  if (got == sizeof error) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (output_fd_ >= 0) ::close(output_fd_);
    output_fd_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + error_text(error));
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      pending_(std::move(other.pending_)) {}

ChildProcess::~ChildProcess() {
  kill();
  if (output_fd_ >= 0) ::close(output_fd_);
}

// The negative pid signals the whole group, so background processes the program started go too;
// the wait is retried only when a signal interrupts it.
void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // should it have left its group
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void ChildProcess::signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

// Polls every 10 ms rather than blocking so that the limit holds; the result follows the shell's
// rule of exit code or 128 plus the signal, so SIGTERM (15) gives 143. On timeout the child keeps
// running and stays owned, so the destructor still kills it.
int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Bytes read past a newline wait in pending_ for the next call; the line comes back without its
// '\n', and a partial line stays in pending_ when this throws.
std::string ChildProcess::read_line(std::chrono::milliseconds limit) {
  if (output_fd_ < 0) throw std::logic_error("the child's output is not captured");
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("no line from the child process in time");
    pollfd ready{output_fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR)
      throw std::runtime_error("cannot wait for the child's output");
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(output_fd_, buffer, sizeof buffer);
    // End of file: every holder of the pipe's write end has closed it.
    if (got == 0) throw std::runtime_error("the child's output ended before a whole line");
    if (got > 0) pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

// Starts with what read_line left over and reads until end of file, the limit or a failed poll,
// returning whatever came; a late or silent child makes it return, not throw.
std::string ChildProcess::read_output(std::chrono::milliseconds limit) {
  if (output_fd_ < 0) throw std::logic_error("the child's output is not captured");
  std::string out = std::exchange(pending_, {});
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return out;
    pollfd ready{output_fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return out;
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(output_fd_, buffer, sizeof buffer);
    if (got == 0) return out;
    if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
  }
}

int run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  try {
    ChildProcess child(argv);
    return child.wait(limit);  // -1 past the limit; the child is killed as it goes
  } catch (const std::runtime_error& error) {
    std::cerr << error.what() << "\n";
    return -1;
  }
}

// The same limit bounds the read and then the wait, so the call can take up to twice that; the
// exit status is dropped.
std::string command_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  try {
    ChildProcess child(argv, ChildOptions{.capture_output = true});
    std::string out = child.read_output(limit);
    child.wait(limit);
    return out;
  } catch (const std::runtime_error& error) {
    std::cerr << error.what() << "\n";
    return {};
  }
}

}  // namespace kestrilo::test
