#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "kestrilo/platform/local_socket.hpp"

namespace kestrilo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The system's error of the last call, its message led by what was done.
Error failed(const std::string& what) {
  Error error = last_os_error();
  error.message = what + ": " + error.message;
  return error;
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
bool wait_fd(int fd, short events, Deadline until, int abort = -1) {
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

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

}  // namespace

// ---- FileLock -------------------------------------------------------------------------------

struct FileLock::Impl {
  Fd fd;
  std::filesystem::path path;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> FileLock::open(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return failed("open " + path.string());
  return FileLock(std::make_unique<Impl>(Impl{std::move(fd), path}));
}

Result<bool> FileLock::try_lock() {
  if (::flock(impl_->fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK || errno == EINTR) return false;
  return failed("lock " + impl_->path.string());
}

// ---- Wakeup ---------------------------------------------------------------------------------

struct Wakeup::Impl {
  Fd read_end;
  Fd write_end;
};

Wakeup::Wakeup(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Wakeup::Wakeup(Wakeup&&) noexcept = default;
Wakeup& Wakeup::operator=(Wakeup&&) noexcept = default;
Wakeup::~Wakeup() = default;

Result<Wakeup> Wakeup::create() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return failed("pipe");
  return Wakeup(std::make_unique<Impl>(Impl{Fd(ends[0]), Fd(ends[1])}));
}

void Wakeup::notify() {
  char c = 1;
  (void)!::write(impl_->write_end.get(), &c, 1);
}

namespace {
int wake_fd(const Wakeup* wake) { return wake != nullptr ? wake->impl().read_end.get() : -1; }
}  // namespace

// ---- LocalStream ----------------------------------------------------------------------------

struct LocalStream::Impl {
  Fd fd;
};

LocalStream::LocalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalStream::LocalStream(LocalStream&&) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&&) noexcept = default;
LocalStream::~LocalStream() = default;

bool LocalStream::write_all(std::string_view data, Deadline until, const Wakeup* wake) {
  const int fd = impl_->fd.get();
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, until, wake_fd(wake))) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LocalStream::ReadEnd LocalStream::read_all(std::string& out, std::size_t limit, Deadline until,
                                           const Wakeup* wake) {
  const int fd = impl_->fd.get();
  char buf[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN, until, wake_fd(wake))) return ReadEnd::failed;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return ReadEnd::failed;
    if (n == 0) return ReadEnd::complete;
    if (out.size() + static_cast<std::size_t>(n) > limit) return ReadEnd::too_long;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void LocalStream::shutdown_write() { ::shutdown(impl_->fd.get(), SHUT_WR); }

bool LocalStream::peer_is_same_user() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(impl_->fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
         cred.uid == ::getuid();
}

Connection connect_local(const std::filesystem::path& path, Deadline until) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {ConnectOutcome::not_listening, std::nullopt};
  const sockaddr_un addr = socket_address(path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EAGAIN) return {ConnectOutcome::busy, std::nullopt};
    if (errno != EINPROGRESS) return {ConnectOutcome::not_listening, std::nullopt};
    int error = 0;
    socklen_t len = sizeof error;
    if (!wait_fd(fd.get(), POLLOUT, until)) return {ConnectOutcome::no_answer, std::nullopt};
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      return {ConnectOutcome::not_listening, std::nullopt};
    }
  }
  return {ConnectOutcome::connected,
          LocalStream(std::make_unique<LocalStream::Impl>(LocalStream::Impl{std::move(fd)}))};
}

// ---- LocalListener --------------------------------------------------------------------------

struct LocalListener::Impl {
  Fd fd;
  std::filesystem::path path;
  ino_t inode = 0;

  ~Impl() {
    if (!fd) return;
    fd.reset();
    // Remove the socket file only when it is still the one this listener made.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_ino == inode) ::unlink(path.c_str());
  }
};

LocalListener::LocalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;
LocalListener::~LocalListener() = default;

Result<LocalListener> LocalListener::listen(const std::filesystem::path& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed("socket");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  const sockaddr_un addr = socket_address(path);
  const mode_t old = ::umask(0177);  // the socket is the user's alone
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old);
  if (bound != 0) {
    errno = bind_errno;
    return failed("bind " + path.string());
  }
  if (::listen(fd.get(), 16) != 0) return failed("listen");
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  if (::lstat(path.c_str(), &st) == 0) impl->inode = st.st_ino;
  impl->fd = std::move(fd);
  return LocalListener(std::move(impl));
}

std::optional<LocalStream> LocalListener::accept(const Wakeup& wake) {
  for (;;) {
    pollfd fds[2] = {{impl_->fd.get(), POLLIN, 0}, {wake_fd(&wake), POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents != 0)) return std::nullopt;
    if ((fds[0].revents & POLLIN) == 0) continue;
    Fd peer(::accept4(impl_->fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer) continue;
    return LocalStream(std::make_unique<LocalStream::Impl>(LocalStream::Impl{std::move(peer)}));
  }
}

bool fits_socket_address(const std::filesystem::path& path) {
  return path.native().size() < sizeof(sockaddr_un::sun_path);
}

}  // namespace kestrilo::platform
