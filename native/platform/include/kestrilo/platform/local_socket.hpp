#pragma once
// A channel between processes of one user on one machine: a lock file that one process holds
// for its life, and a stream socket beside it (a Unix-domain socket; on Windows a named pipe
// would take its place, which this tree does not implement yet: every call there fails with a
// "not supported" error).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrilo/platform/error.hpp"

namespace kestrilo::platform {

using Deadline = std::chrono::steady_clock::time_point;

// An exclusive lock on a file, held until the object goes. The file is made when missing,
// readable and writable by the owner only; a symbolic link there is refused.
class FileLock {
 public:
  // Opens the file; the lock is not taken yet. Errors read "open <path>: <system's text>".
  static Result<FileLock> open(const std::filesystem::path& path);
  // Takes the lock when nobody holds it: true when taken, false while someone else holds it.
  // Errors read "lock <path>: <system's text>".
  Result<bool> try_lock();

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();  // frees the lock
  struct Impl;

 private:
  explicit FileLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Wakes a wait of another thread (LocalListener::accept, LocalStream's reads and writes).
class Wakeup {
 public:
  static Result<Wakeup> create();  // errors read "pipe: <system's text>"
  // Thread-safe; every later wait on this Wakeup ends at once.
  void notify();

  Wakeup(Wakeup&&) noexcept;
  Wakeup& operator=(Wakeup&&) noexcept;
  ~Wakeup();
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Wakeup(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One end of a connection. Every wait ends at `until`, or when `wake` (if given) is notified.
class LocalStream {
 public:
  // Sends all of `data`; false when the time ran out, the peer went or `wake` was notified.
  bool write_all(std::string_view data, Deadline until, const Wakeup* wake = nullptr);
  enum class ReadEnd { complete, too_long, failed };
  // Reads until the peer shuts its side (complete), at most `limit` bytes.
  ReadEnd read_all(std::string& out, std::size_t limit, Deadline until,
                   const Wakeup* wake = nullptr);
  // Ends this side's sending: the peer reads the end of the stream.
  void shutdown_write();
  // The peer runs as the same user as this process.
  bool peer_is_same_user() const;

  LocalStream(LocalStream&&) noexcept;
  LocalStream& operator=(LocalStream&&) noexcept;
  ~LocalStream();
  struct Impl;
  explicit LocalStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// What came of a connection attempt.
enum class ConnectOutcome {
  connected,
  not_listening,  // nobody takes connections there
  busy,           // someone listens, but its queue of connections is full
  no_answer,      // the time ran out
};
struct Connection {
  ConnectOutcome outcome = ConnectOutcome::not_listening;
  std::optional<LocalStream> stream;  // when connected
};
Connection connect_local(const std::filesystem::path& path, Deadline until);

// Takes connections on a socket at `path`, private to the user.
class LocalListener {
 public:
  // Listens at `path`. A socket file already there is removed first: the caller makes sure
  // (holding the FileLock beside it) that nobody listens on it. Errors read "socket: ...",
  // "bind <path>: ..." or "listen: ...".
  static Result<LocalListener> listen(const std::filesystem::path& path);
  // Waits for the next connection; nothing when `wake` was notified or the socket failed.
  // A connection that could not be taken (a peer that left at once) is skipped.
  std::optional<LocalStream> accept(const Wakeup& wake);

  LocalListener(LocalListener&&) noexcept;
  LocalListener& operator=(LocalListener&&) noexcept;
  // Closes the socket and removes its file when the file is still the one this listener made.
  ~LocalListener();
  struct Impl;

 private:
  explicit LocalListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a socket at `path` has an address the system can hold (its length is limited).
bool fits_socket_address(const std::filesystem::path& path);

}  // namespace kestrilo::platform
