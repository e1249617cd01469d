#pragma once
// A channel between processes of one user on one machine, found by a name. On Linux the name is
// an address of the abstract socket namespace: nothing on disk stands for it, so no cleaner of a
// folder can remove or replace it, and the kernel frees it the moment the socket that holds it
// closes, however its process ended. The namespace is shared by every user of the machine (of
// one network namespace), so both ends check that the other runs as the same user. On Windows a
// named pipe would take its place, which this tree does not implement yet: every call there fails
// with a "not supported" error.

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
  // The peer runs as the same user as this process (as the system vouches for the peer, not as
  // it says itself).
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
  other_user,     // a process of another user holds the name
};
struct Connection {
  ConnectOutcome outcome = ConnectOutcome::not_listening;
  std::optional<LocalStream> stream;  // when connected
};
// Connects to whoever holds `name`; a holder that runs as another user is not spoken to.
Connection connect_local(std::string_view name, Deadline until);

// Holds a name and takes connections on it. Only one socket of the machine holds a name at a
// time: taking it is the one step that decides between processes that start at the same moment.
class LocalListener {
 public:
  // Takes `name` and listens on it; nothing when another socket holds it already (one that may
  // not listen yet, or may belong to another user). Errors read "socket: ...",
  // "bind <name>: ..." or "listen: ...".
  static Result<std::optional<LocalListener>> claim(std::string_view name);
  // Waits for the next connection; nothing when `wake` was notified or the socket failed.
  // A connection that could not be taken (a peer that left at once) is skipped.
  std::optional<LocalStream> accept(const Wakeup& wake);

  LocalListener(LocalListener&&) noexcept;
  LocalListener& operator=(LocalListener&&) noexcept;
  ~LocalListener();  // closes the socket: the name is free again
  struct Impl;

 private:
  explicit LocalListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The name of the channel `base` of this user in one session of theirs: `<base>.<uid>.` and 16
// hexadecimal digits of a hash of `scope`, the session's runtime folder as the session names it
// (lexically normalised, so that "/run/user/1000/" and "/run/user/1000" are one session). Other
// sessions (a test's own runtime folder) get other names; what is in that folder, or whether it
// exists, does not matter.
std::string user_channel_name(std::string_view base, const std::filesystem::path& scope);

}  // namespace kestrilo::platform
