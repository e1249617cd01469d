/*
 * Gives local channels between processes on Linux over Unix stream sockets bound to abstract
 * names, which exist only while a socket holds them. A listener claims a name by binding it and
 * hands out accepted streams; connect_local reaches a name within a deadline and speaks only to a
 * peer run by the same user. Each blocking step waits in poll on the socket and, when one is
 * given, on the read end of a Wakeup pipe, so a notify or a passed deadline ends the wait.
 * user_channel_name builds the names from a base, the user id and a hash of a folder.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kestrilo/platform/local_socket.hpp"

namespace kestrilo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The system's error of the last call, its message led by what was done.
Error failed(const std::string& what) {
  // Read first, before building the message could change errno.
  Error error = last_os_error();
  error.message = what + ": " + error.message;
  return error;
}

// Owns one descriptor; moving leaves the source at -1, and reset closes the old descriptor before
// taking the new one.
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
    // Rounded up, so a remainder below a millisecond still waits: 0.3 ms left gives a 1 ms poll
    // rather than a 0 ms one that returns at once. After EINTR the time left is taken again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {abort, POLLIN, 0}};
    // With no abort descriptor, only the first entry is polled.
    const int r = ::poll(p, abort >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A timeout (0), a poll error, or any event on the abort descriptor, readable or hung up,
    // counts as not ready; an error or hangup on `fd` itself counts as ready and shows in the next
    // call.
    if (r <= 0 || (abort >= 0 && p[1].revents != 0)) return false;
    return true;
  }
}

// The abstract address of `name`: a NUL byte, then the name, and no terminator (the length
// says where it ends). Nothing when the name does not fit.
struct Address {
  sockaddr_un addr{};
  socklen_t length = 0;
};
std::optional<Address> abstract_address(std::string_view name) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  // sun_path must hold the leading NUL plus the name, so with a 108-byte sun_path, as Linux has,
  // names of 1 to 107 bytes fit.
  if (name.empty() || name.size() + 1 > sizeof a.addr.sun_path) return std::nullopt;
  a.addr.sun_path[0] = '\0';
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  // The length ends exactly after the name, because abstract names are compared over the whole
  // length and zero bytes after it would become part of the name. For "ab" it is the offset of
  // sun_path plus 3.
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// The user that the system says runs the process at the other end of `fd`.
std::optional<uid_t> peer_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the credentials the kernel recorded for the other end when the connection
  // was made.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

}  // namespace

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
  // Nothing here reads the byte back, so after one notify the read end stays readable and every
  // later wait that watches it ends at once.
  char c = 1;
  (void)!::write(impl_->write_end.get(), &c, 1);
}

namespace {
// No Wakeup gives -1, which wait_fd takes as nothing to watch but the socket.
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
    // MSG_NOSIGNAL makes a vanished peer fail with EPIPE instead of raising SIGPIPE. EAGAIN can
    // follow a ready poll on these non-blocking sockets and is retried.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A false result may come after part of the data was already sent.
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
    // A timeout, a wakeup and a socket error all end as failed; `out` keeps whatever was appended
    // before.
    if (!wait_fd(fd, POLLIN, until, wake_fd(wake))) return ReadEnd::failed;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return ReadEnd::failed;
    // Zero bytes mean the peer shut down its writing side, so the message is complete.
    if (n == 0) return ReadEnd::complete;
    // The check comes before appending, so `out` never grows past `limit`: with limit 5000, 4000
    // bytes held and 1500 received, the call answers too_long and keeps the 4000.
    if (out.size() + static_cast<std::size_t>(n) > limit) return ReadEnd::too_long;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Only the sending side closes; the peer's read_all then sees the end while this side can still
// read the answer.
void LocalStream::shutdown_write() { ::shutdown(impl_->fd.get(), SHUT_WR); }

bool LocalStream::peer_is_same_user() const { return peer_user(impl_->fd.get()) == ::getuid(); }

Connection connect_local(std::string_view name, Deadline until) {
  const auto address = abstract_address(name);
  // Non-blocking, so connect itself never waits past the deadline.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || !address) return {ConnectOutcome::not_listening, std::nullopt};
  const auto* addr = reinterpret_cast<const sockaddr*>(&address->addr);
  if (::connect(fd.get(), addr, address->length) != 0) {
    // On Unix sockets EAGAIN means the listener's queue of pending connections is full;
    // ECONNREFUSED and any other error mean nobody usable holds the name.
    if (errno == EAGAIN) return {ConnectOutcome::busy, std::nullopt};
    if (errno != EINPROGRESS) return {ConnectOutcome::not_listening, std::nullopt};
    int error = 0;
    socklen_t len = sizeof error;
    // A connect in progress finishes when the socket becomes writable; SO_ERROR then tells whether
    // it succeeded.
    if (!wait_fd(fd.get(), POLLOUT, until)) return {ConnectOutcome::no_answer, std::nullopt};
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      return {ConnectOutcome::not_listening, std::nullopt};
    }
  }
  // Anyone may hold an abstract name: only a holder of this user is spoken to.
  if (peer_user(fd.get()) != ::getuid()) return {ConnectOutcome::other_user, std::nullopt};
  return {ConnectOutcome::connected,
          LocalStream(std::make_unique<LocalStream::Impl>(LocalStream::Impl{std::move(fd)}))};
}

// ---- LocalListener --------------------------------------------------------------------------

struct LocalListener::Impl {
  Fd fd;
};

LocalListener::LocalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;
LocalListener::~LocalListener() = default;

Result<std::optional<LocalListener>> LocalListener::claim(std::string_view name) {
  const auto address = abstract_address(name);
  if (!address) {
    return Error::invalid_argument("bind " + std::string(name) + ": not a name of 1 to " +
                                   std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
  }
  // Blocking, but accept calls accept4 only after poll reported a pending connection.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed("socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->length) != 0) {
    // Another socket already holds the name: answered as an empty optional, not as an error.
    if (errno == EADDRINUSE) return std::optional<LocalListener>();
    return failed("bind " + std::string(name));
  }
  // The queue of pending connections is sized 16; a full queue is what connect_local reports as
  // busy.
  if (::listen(fd.get(), 16) != 0) return failed("listen");
  return std::optional<LocalListener>(LocalListener(std::make_unique<Impl>(Impl{std::move(fd)})));
}

std::optional<LocalStream> LocalListener::accept(const Wakeup& wake) {
  for (;;) {
    pollfd fds[2] = {{impl_->fd.get(), POLLIN, 0}, {wake_fd(&wake), POLLIN, 0}};
    // No timeout: only a connection, a wakeup or a poll error ends this wait.
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents != 0)) return std::nullopt;
    if ((fds[0].revents & POLLIN) == 0) continue;
    Fd peer(::accept4(impl_->fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    // A failed accept4, such as for a connection dropped before it was taken, is skipped and the
    // wait goes on.
    if (!peer) continue;
    // Accepted streams are non-blocking like connected ones, matching the EAGAIN retries in
    // write_all and read_all; the peer's user is not checked here but left to peer_is_same_user.
    return LocalStream(std::make_unique<LocalStream::Impl>(LocalStream::Impl{std::move(peer)}));
  }
}

std::string user_channel_name(std::string_view base, const std::filesystem::path& scope) {
  // lexically_normal keeps a trailing separator, so "/srv/a/" stays as is; the loop below strips
  // it to "/srv/a", giving both spellings one name, while "/" alone is kept.
  std::string folder = scope.lexically_normal().native();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // FNV-1a, 64 bits: the name only has to tell sessions apart, it guards nothing.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char c : folder) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits(16, '0');
  // Sixteen hex digits, most significant first; base "app" with uid 1000 gives "app.1000."
  // followed by the digits.
  for (int i = 15; i >= 0; --i, hash >>= 4)
    digits[static_cast<std::size_t>(i)] = kDigits[hash & 0xF];
  return std::string(base) + "." + std::to_string(::getuid()) + "." + digits;
}

}  // namespace kestrilo::platform
