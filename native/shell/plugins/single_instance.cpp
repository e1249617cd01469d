// single-instance: the first instance listens on a Unix socket in the user's private runtime
// folder; a later start connects, hands over its arguments and working folder, and ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "kestrilo/platform/error.hpp"
#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell::plugins {
namespace {

constexpr std::size_t kMaxHandOver = 1 << 20;  // 1 MiB of arguments is more than enough
constexpr int kPeerTimeoutMs = 5000;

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

bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do r = ::poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, kPeerTimeoutMs)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer shuts its side, at most `limit` bytes; false on error or time-out.
bool read_all(int fd, std::string& out, std::size_t limit) {
  char buf[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN, kPeerTimeoutMs)) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > limit) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) {
    return Error::failed("the single-instance socket path is too long: " + text);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

class SingleInstance final : public Plugin {
 public:
  explicit SingleInstance(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  ~SingleInstance() override { stop(); }

  std::string_view name() const override { return "single-instance"; }

  Result<void> initialize(const AppHandle& app, const Json&) override {
    auto dir = app.path().runtime_dir();
    if (!dir) return dir.error();
    path_ = *dir / (app.context().config.identifier + ".single-instance.sock");
    auto addr = socket_address(path_);
    if (!addr) return addr.error();

    for (int attempt = 0; attempt < 2; ++attempt) {
      if (hand_over(*addr, app)) {
        app.exit(0);
        return {};
      }
      auto listening = listen_on(*addr);
      if (listening) break;
      if (attempt == 1) return listening.error();
    }
    app_ = app.core();
    if (::pipe2(wake_, O_CLOEXEC) != 0) return Error::failed(errno_text("pipe"));
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  bool handle(std::string_view, CommandRequest&) override { return false; }

  void on_exit(const AppHandle&) override { stop(); }

 private:
  // A running instance answers our connection: send the hand-over, wait for its receipt.
  bool hand_over(const sockaddr_un& addr, const AppHandle& app) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return false;
    }
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    Json message = {{"args", app.arguments()}, {"cwd", ec ? std::string() : cwd.string()}};
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (!write_all(fd.get(), text)) return false;
    ::shutdown(fd.get(), SHUT_WR);
    std::string receipt;
    return read_all(fd.get(), receipt, 16) && receipt == "ok";
  }

  Result<void> listen_on(const sockaddr_un& addr) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Error::failed(errno_text("socket"));
    // Nobody answered: a socket file left by an instance that died is removed.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
    mode_t old = ::umask(0177);  // the socket is the user's alone
    int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0) return Error::failed(errno_text("bind " + path_.string()));
    if (::listen(fd.get(), 16) != 0) return Error::failed(errno_text("listen"));
    if (::lstat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
    listener_ = std::move(fd);
    return {};
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents != 0)) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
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
    std::string text;
    if (!read_all(peer, text, kMaxHandOver)) return;
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message["args"].is_array()) return;
    std::vector<std::string> args;
    for (const auto& a : message["args"]) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
    std::string cwd = message.value("cwd", "");
    write_all(peer, "ok");
    auto core = app_.lock();
    if (!core) return;
    std::weak_ptr<AppCore> weak = app_;
    AppHandle(core).run_on_main_thread([this, weak, args = std::move(args), cwd = std::move(cwd)] {
      auto alive = weak.lock();
      if (alive && callback_) callback_(AppHandle(alive), args, cwd);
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
    app_.reset();
  }

  SecondInstanceCallback callback_;
  std::filesystem::path path_;
  Fd listener_;
  ino_t inode_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::weak_ptr<AppCore> app_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance(SecondInstanceCallback on_second_instance) {
  return std::make_unique<SingleInstance>(std::move(on_second_instance));
}

}  // namespace kestrilo::shell::plugins
