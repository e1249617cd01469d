#pragma once

// Host-name lookups through c-ares on the query loop's own epoll set: no thread and no socket
// pair per lookup, as libcurl's threaded resolver needs. Private to the engine.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct ares_channeldata;
struct ares_addrinfo;

namespace kestrilo {

class NameLookups {
 public:
  // Runs when the lookup's question goes to the resolver.
  using Started = std::function<void()>;
  // Addresses of the name in the resolver's order, IPv6 ones in brackets; empty when the name
  // was not found or the lookup failed.
  using Done = std::function<void(std::vector<std::string> addresses)>;
  using Clock = std::chrono::steady_clock;

  // Questions sent and neither answered nor older than kSlotHold, in all channels of one check
  // together: a burst of thousands of datagrams overruns a resolver's receive queue. Lookups
  // beyond the window wait, and start as slots come free.
  static constexpr std::size_t kWindow = 64;
  // How long a question holds its slot in the window. A resolver that has not answered by then
  // has dropped it or passed it on upstream: either way it has left the receive queue that the
  // window protects. The lookup itself goes on until c-ares gives up on it, so a name that is
  // never answered holds a slot this long and no longer, and cannot keep the others waiting.
  static constexpr std::chrono::milliseconds kSlotHold{25};

  // Registers the channel's sockets with `epoll`, their event data being `tag` | descriptor.
  // `window` is this channel's share of kWindow. `servers` ("host:port,..."), when given,
  // replaces the system's resolvers.
  NameLookups(int epoll, std::uint64_t tag, std::size_t window = kWindow,
              const std::string& servers = {});
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // False when no channel could be made (the caller then lets libcurl resolve).
  bool usable() const { return channel_ != nullptr; }

  // Queues a lookup. `started` runs once its question goes out (from this call when the window
  // has room), then `done` from on_ready() or on_time(), or from the destructor with no
  // addresses for lookups still open then; without a channel both run from this call.
  void lookup(std::string host, Started started, Done done);

  void on_ready(int descriptor, bool readable, bool writable);
  void on_time();
  // When on_time() is next due, reckoned from `now`: at or before `now` once it is overdue, so
  // that a caller comparing the two with the same `now` never misses it. None when nothing is
  // under way.
  std::optional<Clock::time_point> next_deadline(Clock::time_point now) const;

  // Lookups queued or under way.
  std::size_t open() const { return waiting_.size() + running_; }

  // Descriptors the channel may hold (its sockets towards the resolvers).
  static constexpr std::size_t kDescriptors = 4;

 private:
  struct Request {
    std::string host;
    Started started;
    Done done;
  };
  struct Running;

  void start_waiting();
  // Frees the slots of questions sent kSlotHold or longer before `now`.
  void release_held_slots(Clock::time_point now);
  static void on_socket_state(void* self, int descriptor, int readable, int writable);
  static void on_answer(void* arg, int status, int timeouts, ares_addrinfo* result);

  int epoll_;
  std::uint64_t tag_;
  std::size_t window_;
  ares_channeldata* channel_ = nullptr;
  std::deque<Request> waiting_;
  std::deque<Running*> in_window_;  // in the order they were sent
  std::size_t running_ = 0;         // sent and not yet answered, in the window or not
};

}  // namespace kestrilo
