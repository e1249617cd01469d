/*
 * Process and socket helpers for tests, built on posix_spawn. TestProcess runs a command in a
 * process group of its own, optionally with stdout on a pipe. When destroyed it kills that group
 * and reaps the child, and read_line and wait_exit poll it against deadlines. Next to it are
 * loopback port helpers, a TempDir removed with its contents, and one-shot runners. One gives a
 * command's exit status and the other gives everything it wrote to stdout.
 */
#include "test_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrilo::testing_support {
namespace {

// The pointers point into argv's strings, so argv must outlive the result unchanged; the trailing
// nullptr ends the list as exec expects.
std::vector<char*> c_argv(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& arg : argv) out.push_back(arg.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

TestProcess::TestProcess(std::vector<std::string> argv, bool capture_stdout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (capture_stdout) {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Both pipe ends are O_CLOEXEC. The child's dup2 copy on stdout has no close-on-exec flag, so
    // only that copy survives exec.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own, so that the whole group can be killed.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Process group 0 makes the child's pid its group id, so kill(-pid_) reaches the whole group.
  posix_spawnattr_setpgroup(&attributes, 0);
  auto args = c_argv(argv);
  // posix_spawnp searches PATH and returns an error number, not -1.
  const int failed = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (capture_stdout) {
    // The parent closes its write end, so read sees end of file once every process holding that
    // end has closed it.
    close(pipe_fds[1]);
    stdout_fd_ = pipe_fds[0];
  }
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

TestProcess::TestProcess(TestProcess&& other) noexcept
    : pid_(other.pid_), stdout_fd_(other.stdout_fd_) {
  // The moved-from object gets -1 for both, so its destructor kills nothing and closes nothing.
  other.pid_ = -1;
  other.stdout_fd_ = -1;
}

TestProcess::~TestProcess() {
  if (pid_ > 0) {
    // The first kill signals every process in the group and the second signals the child itself.
    // waitpid then reaps it, so no zombie remains.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

// Reads one byte at a time, so nothing past the newline is taken from the pipe. It returns the
// line without '\n', and it throws on end of file, read error or deadline, dropping any partial
// line.
std::string TestProcess::read_line(std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{stdout_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(stdout_fd_, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  throw std::runtime_error("no line from the child process");
}

int TestProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Once reaped, pid_ is -1, so the destructor sends no signal to a pid the system may reuse.
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A signal death maps to 128 + signal, so SIGKILL gives 137; -1 means no child or the
      // deadline passed.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int free_port(const std::string& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed sin_port asks bind for any free port, and getsockname reads which one was picked.
  // The socket is closed before returning, so the port is free again but not held.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  socklen_t length = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port on " + address);
  }
  close(fd);
  return ntohs(sa.sin_port);
}

bool wait_for_port(const std::string& address, int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A new socket each try, since one whose connect failed is not reused; tries are 20 ms apart.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrilo-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are ignored, so the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name, const std::string& content) const {
  const std::string full = path_ + "/" + name;
  // Overwrites any existing file and reports no write error.
  std::ofstream(full) << content;
  return full;
}

int run_command(const std::vector<std::string>& argv) {
  // Copied because c_argv needs writable strings.
  std::vector<std::string> copy = argv;
  auto args = c_argv(copy);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal gives -1 here, the same as a failed spawn, unlike wait_exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string command_output(const std::vector<std::string>& argv) {
  std::vector<std::string> copy = argv;
  auto args = c_argv(copy);
  int fds[2];
  // A failed pipe gives an empty string, the same as a command that printed nothing.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  if (failed == 0) {
    char buffer[4096];
    // Reads to end of file before waitpid, so a child writing more than the pipe holds never
    // blocks waiting for a reader.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return out;
}

bool have_program(const std::string& name) {
  // A name with a slash is checked directly as a path. Otherwise each PATH entry, or /usr/bin:/bin
  // without PATH, plus /usr/sbin and /sbin is searched, and empty entries are skipped.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace kestrilo::testing_support
