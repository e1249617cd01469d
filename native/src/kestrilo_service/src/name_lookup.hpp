#pragma once

// Host-name lookups through c-ares on the query loop's own epoll set: no thread and no socket
// pair per lookup, as libcurl's threaded resolver needs. Private to the engine.

#include <atomic>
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

// Slots for questions to the resolver: each loop's share of NameLookups::kWindow. Taken and
// given from the loop's thread only; atomic so that channels may share one.
class LookupWindow {
 public:
  explicit LookupWindow(std::size_t slots) : free_(static_cast<std::int64_t>(slots)) {}
  bool take() {
    std::int64_t free = free_.load(std::memory_order_relaxed);
    while (free > 0) {
      if (free_.compare_exchange_weak(free, free - 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void give() { free_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> free_;
};

class NameLookups {
 public:
  // Runs when the lookup's question goes to the resolver.
  using Started = std::function<void()>;
  // Addresses of the name in the resolver's order, IPv6 ones in brackets; empty when the name
  // was not found or the lookup failed.
  using Done = std::function<void(std::vector<std::string> addresses)>;
  using Clock = std::chrono::steady_clock;

  // Questions that the resolver may not have read yet, in all channels of one check together
  // (each channel's LookupWindow is its share):
  // a burst of thousands of datagrams overruns a resolver's receive queue. A question holds its
  // slot until it is answered or the resolver answers one sent after it (the resolver has read
  // it by then, and answered, passed on or dropped it), or while the resolver answers nothing
  // for hold() past its sending. Lookups beyond the window wait, and start as slots come free.
  static constexpr std::size_t kWindow = 64;
  // How long a question holds its slot while the resolver answers nothing: four times the time
  // the resolver has been taking to answer (a busy resolver is not sent more than it reads),
  // within these bounds. The lookup itself goes on until c-ares gives up on it; a name that is
  // never answered holds its slot no longer than this, and no longer than the next answer to
  // any other, so it keeps no other lookup waiting for long.
  static constexpr std::chrono::milliseconds kShortestHold{25};
  static constexpr std::chrono::milliseconds kLongestHold{1000};
  Clock::duration hold() const;

  // While the other channels hold every slot, a channel with lookups waiting looks again
  // after this long: a slot given back elsewhere wakes no one here.
  static constexpr std::chrono::milliseconds kWindowPoll{5};

  // Registers the channel's sockets with `epoll`, their event data being `tag` | descriptor.
  // Its questions take their slots from `window`, which must outlive it. `servers`
  // ("host:port,..."), when given, replaces the system's resolvers.
  NameLookups(int epoll, std::uint64_t tag, LookupWindow& window, const std::string& servers = {});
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
  // Frees the slots of questions sent hold() or longer before `now`.
  void release_held_slots(Clock::time_point now);
  // Frees the slot of `answered`, and those of every question sent before it when the resolver
  // did answer (it has read them all).
  void release_slots_up_to(Running* answered, bool resolver_answered);
  static void on_socket_state(void* self, int descriptor, int readable, int writable);
  static void on_answer(void* arg, int status, int timeouts, ares_addrinfo* result);

  int epoll_;
  std::uint64_t tag_;
  LookupWindow& window_;
  ares_channeldata* channel_ = nullptr;
  std::deque<Request> waiting_;
  std::deque<Running*> in_window_;     // in the order they were sent
  std::size_t running_ = 0;            // sent and not yet answered, in the window or not
  Clock::time_point look_again_at_{};  // for a slot, with lookups waiting and none in the window
  // The resolver's time to answer, smoothed over its recent answers.
  Clock::duration answer_time_ = std::chrono::milliseconds(25);
};

}  // namespace kestrilo
