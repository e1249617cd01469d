#include "query_loop.hpp"

#include "huge_pages.hpp"
#include "local_faults.hpp"
#include "loop_descriptors.hpp"
#include "multi_shards.hpp"
#include "name_lookup.hpp"
#include "query_starts.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrilo {
namespace {

using Clock = std::chrono::steady_clock;

// A loop with queries to start while the other loops hold the whole budget looks again after
// this long: descriptors that another loop gives back wake no one here.
constexpr int kStarvedPollMilliseconds = 5;
// The longest wait for an event; every deadline of the loop ends a wait sooner.
constexpr int kLongestWaitMilliseconds = 1000;
// Epoll data of the lookups' sockets carry this in their upper half.
constexpr std::uint64_t kLookupTag = MultiShards::kFirstForeignTag;
// What a loop holds whatever it runs: its epoll set and its c-ares channel.
constexpr std::size_t kLoopDescriptors = 1 + NameLookups::kDescriptors;

class EpollSet {
 public:
  EpollSet() : fd_(epoll_create1(EPOLL_CLOEXEC)) {
    if (fd_ < 0)
      note_local_fault("epoll_create1", "errno " + std::to_string(errno), std::strerror(errno));
  }
  ~EpollSet() {
    if (fd_ >= 0) close(fd_);
  }
  EpollSet(const EpollSet&) = delete;
  EpollSet& operator=(const EpollSet&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class QueryLoop {
 public:
  QueryLoop(CheckState& check, std::size_t loops)
      : window_(std::max<std::size_t>(1, NameLookups::kWindow / loops)),
        descriptors_(check),
        shards_(check, epoll_.fd(), descriptors_),
        starts_(check, descriptors_, shards_) {
    if (epoll_.fd() < 0) return;
    descriptors_.claim(kLoopDescriptors);
    lookups_ = std::make_unique<NameLookups>(epoll_.fd(), kLookupTag, window_);
    if (lookups_->usable()) {
      starts_.use_lookups(lookups_.get());
    } else {
      lookups_.reset();  // libcurl resolves every name itself
    }
  }

  // With no epoll set, the loop takes no query: the other loops take them all.
  void run() {
    if (epoll_.fd() < 0) return;
    std::vector<epoll_event> events(1024);
    std::vector<MultiShards::Ended> ended;
    while (true) {
      starts_.start_some(Clock::now());
      if (!starts_.has_queries() && shards_.running() == 0) break;
      const int ready = epoll_wait(epoll_.fd(), events.data(), static_cast<int>(events.size()),
                                   wait_milliseconds());
      if (ready < 0 && errno != EINTR) {
        note_local_fault("epoll_wait", "errno " + std::to_string(errno), std::strerror(errno));
      }
      for (int k = 0; k < ready; ++k) {
        const std::uint64_t key = events[k].data.u64;
        if ((key & kLookupTag) == kLookupTag) {
          // An error or a hang-up is for c-ares to read: it learns of it only by reading.
          lookups_->on_ready(static_cast<int>(key & 0xffffffff),
                             events[k].events & (EPOLLIN | EPOLLERR | EPOLLHUP),
                             events[k].events & EPOLLOUT);
        } else {
          shards_.on_event(key, events[k].events);
        }
      }
      const auto now = Clock::now();
      if (lookups_) {
        const auto deadline = lookups_->next_deadline(now);
        if (deadline && now >= *deadline) lookups_->on_time();
      }
      shards_.on_time(now);
      starts_.on_time(now);
      shards_.collect(ended);
      for (auto& [transfer, result] : ended) starts_.on_ended(std::move(transfer), result);
      ended.clear();
    }
  }

 private:
  int wait_milliseconds() const {
    const auto now = Clock::now();
    if (starts_.can_start_now(now)) return 0;
    std::optional<Clock::time_point> next = starts_.next_deadline();
    for (const auto deadline :
         {lookups_ ? lookups_->next_deadline(now) : std::nullopt, shards_.next_deadline()}) {
      if (deadline && (!next || *deadline < *next)) next = deadline;
    }
    const int most = starts_.starved() ? kStarvedPollMilliseconds : kLongestWaitMilliseconds;
    if (!next) return most;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, most));
  }

  // In this order: the epoll set outlives everything registered with it, and the lookups go
  // first, so that those still open are answered while the queries' state lives.
  EpollSet epoll_;
  // This loop's share of the questions a check may have at a resolver at once. One window for
  // all loops would let a loop whose other lookups have ended send a resolver slowed by the
  // burst more than it reads, and its answers would be dropped.
  LookupWindow window_;
  LoopDescriptors descriptors_;
  MultiShards shards_;
  QueryStarts starts_;
  std::unique_ptr<NameLookups> lookups_;
};

}  // namespace

void run_query_loop(CheckState& check, std::size_t loops, std::latch* heap_ready) {
  // Before anything of the loop allocates: its thread's heap is made now.
  advise_huge_pages_for_this_threads_heap();
  if (heap_ready != nullptr) heap_ready->count_down();
  QueryLoop(check, loops).run();
}

}  // namespace kestrilo
