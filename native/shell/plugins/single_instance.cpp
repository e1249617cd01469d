// single-instance: one instance per user. The instance holds a lock file for its whole life and
// listens on a Unix socket beside it, both in the user's private runtime folder; a later start
// hands its working folder and arguments over through the socket and ends.
//
// The rule, whatever the timing:
//   - A start that takes the lock is the instance: it removes a socket file that a dead
//     instance left behind (nobody holds the lock, so nobody listens on it) and listens anew.
//   - A start that cannot take the lock hands over. While the holder does not listen yet (it is
//     starting) or no longer answers (it is ending), it tries again, for at most 5 s in all;
//     when no "ok" came by then it fails: start-up reports it and the process exits non-zero.
//     It never removes the socket of a live instance.
//
// On the socket a start sends its working folder, then each argument, every one ended by a NUL
// byte, as the kernel keeps a command line: arguments travel byte for byte, valid text or not.
// At most 1 MiB. It then shuts its side; the instance answers "ok" and queues the hand-over for
// its main loop, which runs it once it is ready.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "kestrilo/platform/error.hpp"
#include "kestrilo/platform/known_folders.hpp"
#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell::plugins {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHandOver = 1 << 20;  // 1 MiB of arguments is more than enough
// How long a start waits in all for the running instance's "ok", and how long the instance
// waits for a start's message.
constexpr auto kHandOverLimit = std::chrono::seconds(5);
// Between two attempts while the lock's holder does not listen yet.
constexpr auto kRetryPause = std::chrono::milliseconds(20);
constexpr std::string_view kReceipt = "ok";
// The short private folder, <prefix>-<uid>, where the runtime folder is too deep for a socket.
constexpr std::string_view kShortFolder = "kestrilo";

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + platform::last_os_error().text();
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Waits until `fd` is ready for `events`; false when `until` passed or `abort` became readable.
bool wait_fd(int fd, short events, Clock::time_point until, int abort = -1) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {abort, POLLIN, 0}};
    const int r = ::poll(p, abort >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (abort >= 0 && p[1].revents != 0)) return false;
    return true;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point until, int abort = -1) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, until, abort)) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class ReadEnd { complete, too_long, failed };

// Reads until the peer shuts its side, at most `limit` bytes.
ReadEnd read_all(int fd, std::string& out, std::size_t limit, Clock::time_point until,
                 int abort = -1) {
  char buf[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN, until, abort)) return ReadEnd::failed;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return ReadEnd::failed;
    if (n == 0) return ReadEnd::complete;
    if (out.size() + static_cast<std::size_t>(n) > limit) return ReadEnd::too_long;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool fits_socket_address(const std::filesystem::path& path) {
  return path.native().size() < sizeof(sockaddr_un::sun_path);
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

// The user's runtime folder, or, when a socket there would have an address too long for the
// system, a short private folder of ours in the temporary folder (or in /tmp).
Result<std::filesystem::path> instance_folder(const AppHandle& app, const std::string& socket) {
  auto runtime = app.path().runtime_dir();
  if (!runtime) return runtime.error();
  if (fits_socket_address(*runtime / socket)) return runtime;
  std::error_code ec;
  std::vector<std::filesystem::path> bases = {"/tmp"};
  if (auto temp = std::filesystem::temp_directory_path(ec); !ec) bases.insert(bases.begin(), temp);
  const std::string folder_name = std::string(kShortFolder) + "-" + std::to_string(::getuid());
  for (const auto& base : bases) {
    if (!fits_socket_address(base / folder_name / socket)) continue;
    auto folder = platform::private_folder_in(base, kShortFolder);
    if (!folder) return Error::failed(folder.error().text());
    return std::move(folder).value();
  }
  return Error::failed("no folder has a path short enough for the single-instance socket");
}

// The working folder, then each argument, each ended by a NUL byte.
std::string hand_over_message(const AppHandle& app) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  std::string message = ec ? std::string() : cwd.native();
  message += '\0';
  for (const auto& arg : app.arguments()) {
    message += arg;
    message += '\0';
  }
  return message;
}

// The fields of a message, or nothing when it is not one.
std::optional<std::vector<std::string>> message_fields(std::string_view message) {
  if (message.empty() || message.back() != '\0') return std::nullopt;
  std::vector<std::string> fields;
  while (!message.empty()) {
    const auto end = message.find('\0');
    fields.emplace_back(message.substr(0, end));
    message.remove_prefix(end + 1);
  }
  return fields;
}

enum class HandOver {
  delivered,      // the instance answered "ok"
  not_listening,  // nobody took the connection, or it was closed without an answer
  busy,           // the instance listens, but its queue of connections is full
  no_answer,      // the time is up
};

class SingleInstance final : public Plugin {
 public:
  explicit SingleInstance(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  ~SingleInstance() override { stop(); }

  std::string_view name() const override { return "single-instance"; }

  Result<void> initialize(const AppHandle& app, const Json&) override {
    const std::string base = app.context().config.identifier + ".single-instance";
    auto folder = instance_folder(app, base + ".sock");
    if (!folder) return folder.error();
    path_ = *folder / (base + ".sock");
    const std::filesystem::path lock_path = *folder / (base + ".lock");
    lock_ = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_) return Error::failed(errno_text("open " + lock_path.string()));

    const std::string message = hand_over_message(app);
    const auto until = Clock::now() + kHandOverLimit;
    for (;;) {
      if (::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) return become_instance(app);
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return Error::failed(errno_text("lock " + lock_path.string()));
      }
      if (message.size() > kMaxHandOver) {
        return Error::failed("the command line (" + std::to_string(message.size()) +
                             " bytes) is too long to hand over to the running instance (at most " +
                             std::to_string(kMaxHandOver) + ")");
      }
      const HandOver outcome = hand_over(message, until);
      if (outcome == HandOver::delivered) {
        app.exit(0);
        return {};
      }
      if (outcome == HandOver::no_answer || (outcome == HandOver::busy && Clock::now() >= until)) {
        return Error::failed("the running instance did not take the hand-over within " +
                             std::to_string(kHandOverLimit.count()) + " s");
      }
      if (Clock::now() >= until) {
        return Error::failed("the running instance does not listen on " + path_.string());
      }
      std::this_thread::sleep_for(kRetryPause);
    }
  }

  void on_exit(const AppHandle&) override { stop(); }

 private:
  // Holding the lock: nobody else listens, so a socket file there is a dead instance's.
  Result<void> become_instance(const AppHandle& app) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Error::failed(errno_text("socket"));
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
    const sockaddr_un addr = socket_address(path_);
    const mode_t old = ::umask(0177);  // the socket is the user's alone
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0) return Error::failed(errno_text("bind " + path_.string()));
    if (::listen(fd.get(), 16) != 0) return Error::failed(errno_text("listen"));
    if (::lstat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
    listener_ = std::move(fd);
    app_ = app.weak();
    if (::pipe2(wake_, O_CLOEXEC) != 0) return Error::failed(errno_text("pipe"));
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  HandOver hand_over(const std::string& message, Clock::time_point until) const {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return HandOver::not_listening;
    const sockaddr_un addr = socket_address(path_);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno == EAGAIN) return HandOver::busy;
      if (errno != EINPROGRESS) return HandOver::not_listening;
      int error = 0;
      socklen_t len = sizeof error;
      if (!wait_fd(fd.get(), POLLOUT, until)) return HandOver::no_answer;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        return HandOver::not_listening;
      }
    }
    if (!write_all(fd.get(), message, until)) {
      return Clock::now() >= until ? HandOver::no_answer : HandOver::not_listening;
    }
    ::shutdown(fd.get(), SHUT_WR);
    std::string receipt;
    switch (read_all(fd.get(), receipt, 16, until)) {
      case ReadEnd::complete:
        return receipt == kReceipt ? HandOver::delivered : HandOver::not_listening;
      case ReadEnd::too_long:
        return HandOver::not_listening;
      case ReadEnd::failed:
        break;
    }
    return Clock::now() >= until ? HandOver::no_answer : HandOver::not_listening;
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents != 0)) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer) continue;
      receive(peer.get());
    }
  }

  void receive(int peer) {
    // Only the same user may hand anything over.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      return;
    }
    const auto until = Clock::now() + kHandOverLimit;
    std::string text;
    if (read_all(peer, text, kMaxHandOver, until, wake_[0]) != ReadEnd::complete) return;
    auto fields = message_fields(text);
    if (!fields) return;
    std::string cwd = std::move(fields->front());
    std::vector<std::string> args(std::make_move_iterator(fields->begin() + 1),
                                  std::make_move_iterator(fields->end()));
    auto alive = app_.lock();
    if (!alive) return;
    const AppHandle& app = *alive;
    // An application on its way out would drop the hand-over: no receipt, and the start tries
    // again until it takes over itself.
    if (app.exiting()) return;
    // The receipt first: a start that gave up meanwhile (it reported its failure) has closed
    // its end, and its arguments are not acted on behind its back.
    if (!write_all(peer, kReceipt, until, wake_[0])) return;
    app.run_on_main_thread([this, weak = app_, args = std::move(args), cwd = std::move(cwd)] {
      auto alive = weak.lock();
      if (alive && callback_) callback_(*alive, args, cwd);
    });
  }

  void stop() {
    if (thread_.joinable()) {
      char c = 1;
      (void)!::write(wake_[1], &c, 1);
      thread_.join();
    }
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (listener_) {
      listener_.reset();
      // Remove the socket file only when it is still the one we made.
      struct stat st {};
      if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
    }
    // The socket is gone before the lock is free: the next holder finds nothing to remove.
    lock_.reset();
    app_ = {};
  }

  SecondInstanceCallback callback_;
  std::filesystem::path path_;
  Fd lock_;
  Fd listener_;
  ino_t inode_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  AppHandle::Weak app_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance(SecondInstanceCallback on_second_instance) {
  return std::make_unique<SingleInstance>(std::move(on_second_instance));
}

}  // namespace kestrilo::shell::plugins
