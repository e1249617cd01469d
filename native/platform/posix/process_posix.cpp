/*
 * Starts child programs with posix_spawn and keeps the parent's ends of their standard input and
 * output in a ChildProcess. spawn creates two pipes, gives the child one end of each as
 * descriptors 0 and 1, and stores the other ends with the child's pid in Impl. write_stdin,
 * read_stdout and the close calls then work on those descriptors until the object is destroyed.
 * Each spawned child, attached or detached, is reaped by a detached thread that blocks in waitpid.
 * The file also reads this process's own command line and replaces the process image.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "kestrilo/platform/console.hpp"
#include "kestrilo/platform/process.hpp"

extern char** environ;

namespace kestrilo::platform {
namespace {

// Sets fd to -1 after closing, so a second call, such as the destructor running after close_stdin,
// does not close the descriptor again.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The child starts with default signal dispositions and no blocked signals.
void init_spawn_attributes(posix_spawnattr_t& attributes, short extra_flags) {
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                                           POSIX_SPAWN_SETSIGDEF | extra_flags));
}

}  // namespace

// Owns the parent's pipe ends and the child's pid; -1 in a field means nothing is held there.
struct ChildProcess::Impl {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;

  ~Impl() {
    close_fd(stdin_fd);
    close_fd(stdout_fd);
    // Nobody waits for the child; a detached reaper collects its exit status whenever it comes,
    // so that it leaves no zombie behind.
    if (pid > 0) {
      // The pid is captured by value because the thread outlives this Impl.
      std::thread([child = pid] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program) {
  auto impl = std::make_unique<Impl>();
  // Both pipes close on exec: the child gets only its own ends, as descriptors 0 and 1.
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return last_os_error();
  // From here impl owns the write end, so the failure below closes only the read end by hand.
  impl->stdin_fd = in_pipe[1];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    // The error is read before close, which could overwrite errno.
    const Error error = last_os_error();
    ::close(in_pipe[0]);
    return error;
  }
  impl->stdout_fd = out_pipe[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 in the child yields descriptors 0 and 1 without close-on-exec, while the original pipe
  // descriptors still close at exec.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  init_spawn_attributes(attributes, 0);

  std::string path = program.native();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The child's ends are closed on both outcomes first. On failure the destructor closes the
  // parent's ends and, with pid still -1, starts no reaper.
  if (rc != 0) return os_error(rc);
  impl->pid = pid;
  return ChildProcess(std::move(impl));
}

Result<void> ChildProcess::write_stdin(std::string_view bytes) {
  if (impl_->stdin_fd < 0) return os_error(EBADF);
  while (!bytes.empty()) {
    ssize_t written;
    int error = 0;
    {
      const BrokenPipeGuard guard;  // a host that has gone away fails the write, nothing more
      written = ::write(impl_->stdin_fd, bytes.data(), bytes.size());
      // errno is copied while the guard is still in scope, before its destructor runs.
      error = errno;
    }
    if (written < 0) {
      if (error == EINTR) continue;
      return os_error(error);
    }
    // A short write drops only the bytes taken, and the loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void ChildProcess::close_stdin() { close_fd(impl_->stdin_fd); }

Result<std::size_t> ChildProcess::read_stdout(char* buffer, std::size_t size) {
  if (impl_->stdout_fd < 0) return os_error(EBADF);
  for (;;) {
    const ssize_t got = ::read(impl_->stdout_fd, buffer, size);
    // 0 means end of file, for example once the child closes its output, unless size was 0.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return last_os_error();
  }
}

void ChildProcess::close_stdout() { close_fd(impl_->stdout_fd); }

Result<void> start_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  // A session of its own: the program outlives this one and its terminal.
  init_spawn_attributes(attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int failed =
      ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return os_error(failed);
  // Nothing else waits for this pid, so this thread reaps it.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // Reads the whole file; each argument in it ends in a NUL byte.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      // For "a\0b\0" this yields "a" and "b"; two NULs in a row give an empty argument.
      args.emplace_back(all, start, i - start);
      start = i + 1;
    }
  }
  // Keeps a last argument that has no closing NUL.
  if (start < all.size()) args.emplace_back(all, start);
  return args;
}

Error replace_process(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // The caller supplies argv[0] itself; program is only the file to execute.
  for (const auto& arg : arguments) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // execv returns only on failure, so reaching this line means errno holds the reason.
  return last_os_error();
}

}  // namespace kestrilo::platform
