// Drives many IP-information queries from a few event loops, one per core at most, each on a
// thread of its own with its own multi handles, epoll set and c-ares channel:
// curl_multi_socket_action with epoll and timers, so each wake-up touches only the transfers
// whose sockets are ready. Each loop takes the next query from a cursor the loops share and
// starts it in quick turns, until all run, unless this machine cannot hold that many; then as
// many run as the descriptor budget allows, and the next starts as each ends.
#include "check_state.hpp"
#include "curl_transfer.hpp"
#include "huge_pages.hpp"
#include "kestrilo/checking/ip_info.hpp"
#include "name_lookup.hpp"
#include "open_file_limit.hpp"

#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <latch>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace kestrilo {
namespace {

using Clock = std::chrono::steady_clock;

// Descriptors kept free for the rest of the process (the window, other checks, logs).
constexpr std::size_t kReservedDescriptors = 256;
// With nothing in flight anywhere and still no room, wait this long before trying again, and
// give up on a query after this many tries in a row.
constexpr std::chrono::milliseconds kShortageBackoff{50};
constexpr int kShortageAttempts = 200;
// A loop with queries to start while the other loops hold the whole budget looks again after
// this long: descriptors that another loop gives back wake no one here.
constexpr int kStarvedPollMilliseconds = 5;
// libcurl keeps every connection of a multi handle in one cache and finds a closing connection
// there by walking all the others, so one multi with n transfers costs O(n) per transfer end.
// Each loop therefore spreads its transfers over multi handles of this many each, all driven
// by its one epoll set. Each multi handle loads the certificate store once (some 50 ms for the
// system's), hence few large ones.
constexpr std::size_t kTransfersPerMulti = 1024;
// A multi handle holds a socket pair of its own for wake-ups.
constexpr std::size_t kDescriptorsPerMulti = 2;
// Transfers started per turn of a loop. Starting one costs a connect() and some memory; a
// start of thousands at once would keep the loop from reading answers that have arrived, and
// the queries waiting on them would run into their time limits.
constexpr std::size_t kStartsPerTurn = 256;
// Queries whose names are being looked up (or have been, and wait to start) at once in a loop.
// Each holds a descriptor in reserve, so that it starts as soon as its names are known: its
// time limit runs from the start of its lookups.
constexpr std::size_t kLookupsAhead = 256;
// A loop costs a thread, an epoll set, a c-ares channel and its multi handles: fewer queries
// than this share one, and a loop is worth it only with this many descriptors to use.
constexpr std::size_t kQueriesPerLoop = 128;
constexpr std::size_t kDescriptorsPerLoop = 64;
// What a loop holds whatever it runs: its epoll set and its c-ares channel.
constexpr std::size_t kLoopDescriptors = 1 + NameLookups::kDescriptors;
// Epoll data of the lookups' sockets carry this in their upper half; transfers carry the index
// of their multi handle there.
constexpr std::uint64_t kLookupTag = std::uint64_t{0xffffffff} << 32;

class QueryLoop;

// One multi handle of a loop, with the timer libcurl asked for.
struct MultiShard {
  QueryLoop* loop = nullptr;
  std::uint32_t id = 0;
  CURLM* multi = nullptr;
  std::size_t transfers = 0;
  bool listed = false;  // in the loop's list of multi handles with room
  std::optional<Clock::time_point> deadline{};
};

class QueryLoop {
 public:
  QueryLoop(CheckState& check, std::size_t loops) : check_(check), loops_(loops) {}

  ~QueryLoop() {
    for (CurlTransfer* transfer : running_) {
      curl_multi_remove_handle(shards_[transfer->shard]->multi, transfer->easy());
      delete transfer;
    }
    check_.running.fetch_sub(running_.size(), std::memory_order_relaxed);
    running_.clear();
    spare_.clear();
    for (auto& shard : shards_) curl_multi_cleanup(shard->multi);
    lookups_.reset();
    if (epoll_ >= 0) close(epoll_);
    check_.give_descriptors(descriptors_in_use_);
  }

  QueryLoop(const QueryLoop&) = delete;
  QueryLoop& operator=(const QueryLoop&) = delete;

  // `heap_ready`, when given, learns once this thread's heap has been made and advised.
  void run(std::latch* heap_ready = nullptr) {
    advise_huge_pages_for_this_threads_heap();
    if (heap_ready != nullptr) heap_ready->count_down();
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return;  // the other loops take every query
    check_.claim_descriptors(kLoopDescriptors);
    descriptors_in_use_ += kLoopDescriptors;
    lookups_ = std::make_unique<NameLookups>(epoll_, kLookupTag, NameLookups::kWindow / loops_);
    if (!lookups_->usable()) lookups_.reset();  // libcurl resolves every name itself

    std::vector<epoll_event> events(1024);
    while (has_work()) {
      if (!lookups_open() && looked_up_.size() > ready_.size()) release_unanswered_lookups();
      if (!back_off_) start_pending();
      if (running_.empty() && !lookups_open() && !starved_) {
        if (!has_queries()) break;
        if (back_off_) {
          std::this_thread::sleep_for(kShortageBackoff);  // nothing but time will free room
          back_off_ = false;
        }
        continue;
      }
      const int ready =
          epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_milliseconds());
      int running = 0;
      for (int k = 0; k < ready; ++k) {
        int mask = 0;
        if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) mask |= CURL_CSELECT_IN;
        if (events[k].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[k].events & EPOLLERR) mask |= CURL_CSELECT_ERR;
        const std::uint64_t key = events[k].data.u64;
        if ((key & kLookupTag) == kLookupTag) {
          // An error or a hang-up is for c-ares to read: it learns of it only by reading.
          lookups_->on_ready(static_cast<int>(key & 0xffffffff),
                             events[k].events & (EPOLLIN | EPOLLERR | EPOLLHUP),
                             events[k].events & EPOLLOUT);
          continue;
        }
        curl_multi_socket_action(shards_[key >> 32]->multi, static_cast<curl_socket_t>(key), mask,
                                 &running);
      }
      const auto now = Clock::now();
      if (lookups_open()) {
        const auto deadline = lookups_->next_deadline(now);
        if (deadline && now >= *deadline) lookups_->on_time();
      }
      for (auto& shard : shards_) {
        if (shard->deadline && now >= *shard->deadline) {
          shard->deadline.reset();
          curl_multi_socket_action(shard->multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
      }
      collect_finished();
    }
  }

 private:
  // Names that a query's transfer will find in its own cache, and since when they were looked up.
  struct LookedUp {
    QueryPlan plan;
    std::size_t open = 0;
    bool complete = true;  // every name was found
    std::vector<std::string> addresses{};
    Clock::time_point began{};
  };

  bool lookups_open() const { return lookups_ && lookups_->open() > 0; }

  // Queries this loop has taken and not started, or may still take.
  bool has_queries() const {
    return !pending_.empty() || !ready_.empty() || !looked_up_.empty() || check_.queries_left();
  }
  bool has_work() const { return has_queries() || !running_.empty(); }

  // The query to start next: the loop's own first, then one no loop has taken.
  std::optional<std::size_t> next_pending() {
    if (pending_.empty()) {
      const auto index = check_.take_query();
      if (!index) return std::nullopt;
      pending_.push_back(*index);
    }
    return pending_.front();
  }

  bool can_start_more() const {
    return !back_off_ && !starved_ && (!ready_.empty() || !waiting_for_lookups_) &&
           check_.descriptors_free();
  }

  int wait_milliseconds() const {
    if (can_start_more() && (!ready_.empty() || !pending_.empty() || check_.queries_left())) {
      return 0;
    }
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    if (lookups_open()) next = lookups_->next_deadline(now);
    for (const auto& shard : shards_) {
      if (shard->deadline && (!next || *shard->deadline < *next)) next = shard->deadline;
    }
    const int most = starved_ ? kStarvedPollMilliseconds : 1000;
    if (!next) return most;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, most));
  }

  bool take_descriptors(std::size_t count) {
    if (!check_.take_descriptors(count)) return false;
    descriptors_in_use_ += count;
    return true;
  }
  void give_descriptors(std::size_t count) {
    descriptors_in_use_ -= count;
    check_.give_descriptors(count);
  }

  // A multi handle with room for one more transfer, made when every one is full; nullptr when
  // none can be made.
  MultiShard* shard_with_room() {
    while (!with_room_.empty()) {
      MultiShard* shard = shards_[with_room_.back()].get();
      if (shard->transfers < kTransfersPerMulti) return shard;
      shard->listed = false;
      with_room_.pop_back();
    }
    if (!take_descriptors(kDescriptorsPerMulti)) return nullptr;
    auto shard = std::make_unique<MultiShard>();
    shard->loop = this;
    shard->id = static_cast<std::uint32_t>(shards_.size());
    shard->multi = curl_multi_init();
    if (shard->multi == nullptr) {
      give_descriptors(kDescriptorsPerMulti);
      return nullptr;
    }
    curl_multi_setopt(shard->multi, CURLMOPT_SOCKETFUNCTION, &QueryLoop::on_socket);
    curl_multi_setopt(shard->multi, CURLMOPT_SOCKETDATA, shard.get());
    curl_multi_setopt(shard->multi, CURLMOPT_TIMERFUNCTION, &QueryLoop::on_timer);
    curl_multi_setopt(shard->multi, CURLMOPT_TIMERDATA, shard.get());
    curl_multi_setopt(shard->multi, CURLMOPT_PIPELINING, long{CURLPIPE_NOTHING});
    shard->listed = true;
    with_room_.push_back(shard->id);
    shards_.push_back(std::move(shard));
    return shards_.back().get();
  }

  // Sends a query's names to the lookups; once all have answered, the query waits in ready_.
  void begin_lookups(std::size_t index, QueryPlan plan) {
    LookedUp& entry = looked_up_[index];
    entry.plan = std::move(plan);
    entry.open = entry.plan.names.size();
    entry.began = Clock::now();
    for (const LocalName& name : entry.plan.names) {
      lookups_->lookup(name.host, [this, index, name](std::vector<std::string> addresses) {
        LookedUp& done = looked_up_[index];
        if (addresses.empty()) {
          done.complete = false;  // libcurl will look this one up itself
        } else {
          std::string line = name.host + ":" + std::to_string(name.port) + ":";
          for (std::size_t k = 0; k < addresses.size(); ++k) {
            line.append(k ? "," : "").append(addresses[k]);
          }
          done.addresses.push_back(std::move(line));
        }
        if (--done.open == 0) ready_.push_back(index);
      });
    }
  }

  // Every lookup answers, found or not; should one be lost all the same, its query goes on
  // with libcurl looking its names up, rather than wait for ever.
  void release_unanswered_lookups() {
    for (auto& [index, entry] : looked_up_) {
      if (entry.open == 0) continue;
      entry.open = 0;
      entry.complete = false;
      ready_.push_back(index);
    }
  }

  void start_pending() {
    waiting_for_lookups_ = false;
    starved_ = false;
    for (std::size_t turn = 0; turn < kStartsPerTurn; ++turn) {
      const bool from_ready = !ready_.empty();
      std::optional<std::size_t> next = from_ready ? ready_.front() : next_pending();
      if (!next) return;
      const std::size_t index = *next;
      LookedUp* looked_up = from_ready ? &looked_up_.find(index)->second : nullptr;
      if (!from_ready && (!front_plan_ || front_plan_->first != index)) {
        front_plan_.emplace(index, plan_query(check_.queries[index], target_of(index)));
      }
      QueryPlan& plan = from_ready ? looked_up->plan : front_plan_->second;
      if (!from_ready && lookups_ && !plan.names.empty()) {
        // Its socket's descriptor is held from here on.
        if (looked_up_.size() >= kLookupsAhead) {
          waiting_for_lookups_ = true;
          return;
        }
        if (!take_descriptors(1)) {
          starved_ = true;
          return;
        }
        pending_.pop_front();
        begin_lookups(index, std::move(plan));
        front_plan_.reset();
        continue;
      }
      auto time_left = check_.options.timeout;
      bool names_given = false;
      if (from_ready) {
        time_left -=
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - looked_up->began);
        names_given = looked_up->complete;
      }
      const int cost = descriptor_cost(plan, names_given);
      const std::size_t held = from_ready ? 1 : 0;
      if (static_cast<std::size_t>(cost) > held && !take_descriptors(cost - held)) {
        starved_ = true;
        return;
      }
      if (static_cast<std::size_t>(cost) < held) give_descriptors(held - cost);
      // The entry of the lookups and the plan end with this start; the transfer copies them.
      const LookedUp done = from_ready ? std::move(*looked_up) : LookedUp{};
      const QueryPlan started = from_ready ? QueryPlan{} : std::move(plan);
      const QueryPlan& used = from_ready ? done.plan : started;
      if (from_ready) {
        ready_.pop_front();
        looked_up_.erase(index);
      } else {
        pending_.pop_front();
        front_plan_.reset();
      }
      if (time_left <= std::chrono::milliseconds::zero()) {  // spent on its lookups
        give_descriptors(cost);
        check_.fail(index);
        continue;
      }
      std::unique_ptr<CurlTransfer> transfer;
      TransferOutcome prepared;
      MultiShard* shard = nullptr;
      try {
        transfer = spare_transfer();
        transfer->assign(index, cost);
        const QueryTargets::Entry& target = check_.targets.of(index);
        prepared = target.token_unsendable ? TransferOutcome::kFailed
                                           : transfer->prepare(used, check_.options, time_left,
                                                               target.headers, done.addresses);
        if (prepared == TransferOutcome::kAnswered) {
          shard = shard_with_room();
          if (shard == nullptr) prepared = TransferOutcome::kLocalShortage;
        }
      } catch (const std::bad_alloc&) {
        prepared = TransferOutcome::kLocalShortage;
      }
      if (prepared == TransferOutcome::kAnswered &&
          curl_multi_add_handle(shard->multi, transfer->easy()) != CURLM_OK) {
        prepared = TransferOutcome::kLocalShortage;
      }
      if (prepared != TransferOutcome::kAnswered) {
        give_descriptors(cost);
        if (transfer) keep_spare(std::move(transfer));
        if (prepared == TransferOutcome::kFailed) {
          check_.fail(index);
          continue;
        }
        retry_later(index);  // with its names looked up afresh when its turn comes again
        return;
      }
      ++shard->transfers;
      transfer->shard = shard->id;
      transfer->slot = running_.size();
      running_.push_back(transfer.release());
      check_.running.fetch_add(1, std::memory_order_relaxed);
    }
  }

  const QueryTarget& target_of(std::size_t index) const { return *check_.targets.of(index).target; }

  std::unique_ptr<CurlTransfer> spare_transfer() {
    if (spare_.empty()) return std::make_unique<CurlTransfer>();
    std::unique_ptr<CurlTransfer> transfer = std::move(spare_.back());
    spare_.pop_back();
    return transfer;
  }

  // Keeps an ended transfer for a query still to start; with no such query, or enough kept for
  // the next turn, its memory goes back at once.
  void keep_spare(std::unique_ptr<CurlTransfer> transfer) {
    if (spare_.size() >= kStartsPerTurn || !has_queries()) return;
    transfer->recycle();
    spare_.push_back(std::move(transfer));
  }

  // A query that found no room goes back to the front of the loop's queue, and the budget
  // shrinks to what is running now, so the next start waits until one of those has ended. With
  // nothing running anywhere the loop waits a little instead, and gives up on the query after
  // many tries.
  void retry_later(std::size_t index) {
    const auto queued = std::find(pending_.begin(), pending_.end(), index);
    if (running_.empty()) {
      back_off_ = true;
      if (check_.running.load(std::memory_order_relaxed) == 0 &&
          ++shortage_attempts_[index] >= kShortageAttempts) {
        if (queued != pending_.end()) pending_.erase(queued);
        check_.fail(index);
        return;
      }
    }
    if (queued == pending_.end()) pending_.push_front(index);
    check_.budget_is_spent();
  }

  void collect_finished() {
    for (auto& shard : shards_) {
      // Drain every message before removing any handle: removing one walks the message queue,
      // which makes remove-while-reading quadratic when many end together.
      finished_.clear();
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(shard->multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
          finished_.emplace_back(message->easy_handle, message->data.result);
        }
      }
      for (const auto& [easy, result] : finished_) finish(*shard, easy, result);
    }
  }

  void finish(MultiShard& shard, CURL* easy, CURLcode result) {
    curl_multi_remove_handle(shard.multi, easy);
    std::unique_ptr<CurlTransfer> transfer(CurlTransfer::of(easy));
    running_.back()->slot = transfer->slot;
    running_[transfer->slot] = running_.back();
    running_.pop_back();
    check_.running.fetch_sub(1, std::memory_order_relaxed);
    --shard.transfers;
    if (!shard.listed) {
      shard.listed = true;
      with_room_.push_back(shard.id);
    }
    give_descriptors(static_cast<std::size_t>(transfer->descriptor_cost()));
    switch (transfer->finish(result)) {
      case TransferOutcome::kAnswered:
        check_.answer(transfer->index(), transfer->answer());
        break;
      case TransferOutcome::kFailed:
        check_.fail(transfer->index());
        break;
      case TransferOutcome::kLocalShortage:
        retry_later(transfer->index());
        break;
    }
    keep_spare(std::move(transfer));
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void* registered) {
    auto* shard = static_cast<MultiShard*>(self);
    const int epoll = shard->loop->epoll_;
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
      curl_multi_assign(shard->multi, fd, nullptr);
      return 0;
    }
    epoll_event event{};
    event.data.u64 = (std::uint64_t{shard->id} << 32) | static_cast<std::uint32_t>(fd);
    if (what & CURL_POLL_IN) event.events |= EPOLLIN | EPOLLRDHUP;
    if (what & CURL_POLL_OUT) event.events |= EPOLLOUT;
    if (registered != nullptr) {
      if (epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT) {
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
      }
    } else {
      if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0 && errno == EEXIST) {
        epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
      }
      curl_multi_assign(shard->multi, fd, shard);
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* shard = static_cast<MultiShard*>(self);
    if (timeout_ms < 0) {
      shard->deadline.reset();
    } else {
      shard->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  CheckState& check_;
  const std::size_t loops_;             // in the check, this one included
  std::deque<std::size_t> pending_;     // taken from the check, not started
  std::vector<CurlTransfer*> running_;  // owned while they run; each knows its slot here
  std::vector<std::unique_ptr<CurlTransfer>> spare_;  // ended, kept for the next queries
  std::unordered_map<std::size_t, int> shortage_attempts_;
  std::vector<std::pair<CURL*, CURLcode>> finished_;
  std::vector<std::unique_ptr<MultiShard>> shards_;
  std::vector<std::uint32_t> with_room_;
  std::deque<std::size_t> ready_;  // looked up, in the order their lookups ended
  std::unordered_map<std::size_t, LookedUp> looked_up_;
  std::optional<std::pair<std::size_t, QueryPlan>> front_plan_;  // of pending_.front()
  std::size_t descriptors_in_use_ = 0;                           // taken from the check's budget
  bool back_off_ = false;
  bool waiting_for_lookups_ = false;
  bool starved_ = false;  // queries to start, and the other loops hold the whole budget
  int epoll_ = -1;
  // Last, so that lookups still open when the loop ends are answered while all else lives.
  std::unique_ptr<NameLookups> lookups_;
};

// Cores this process may run on.
std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

void fetch_ip_info_each(const std::vector<IpQuery>& queries, const QueryOptions& options,
                        const IpAnswerSink& sink) {
  if (queries.empty()) return;
  ensure_curl_ready();
  grow_heap_in_large_steps();
  const std::size_t free_now = free_file_descriptors();
  const std::size_t budget = free_now > kReservedDescriptors ? free_now - kReservedDescriptors : 1;
  CheckState check(queries, options, sink, budget);
  const std::size_t loops = std::clamp<std::size_t>(
      std::min({usable_cores(), (queries.size() + kQueriesPerLoop - 1) / kQueriesPerLoop,
                budget / kDescriptorsPerLoop}),
      1, usable_cores());
  // Every loop runs on a new thread, whose heap the C library makes when it first allocates:
  // made whole while the loops start, such a heap takes huge pages throughout, where the
  // calling thread's heap grew as it came. A thread that cannot be made leaves its share to the
  // loops there are; with none, the calling thread runs the one loop.
  std::vector<std::thread> threads;
  {
    const WholeThreadHeaps whole_heaps;
    std::latch heaps_ready(static_cast<std::ptrdiff_t>(loops));
    for (std::size_t k = 0; k < loops; ++k) {
      try {
        threads.emplace_back(
            [&check, &heaps_ready, loops] { QueryLoop(check, loops).run(&heaps_ready); });
      } catch (const std::system_error&) {
        break;
      }
    }
    heaps_ready.count_down(static_cast<std::ptrdiff_t>(loops - threads.size()));
    heaps_ready.wait();
  }
  if (threads.empty()) QueryLoop(check, 1).run();
  for (std::thread& thread : threads) thread.join();
  check.fail_unanswered();
  return_free_heap();
}

std::vector<IpInfo> fetch_ip_info_all(const std::vector<IpQuery>& queries,
                                      const QueryOptions& options) {
  std::vector<IpInfo> answers(queries.size());
  fetch_ip_info_each(queries, options, [&answers](std::size_t query, IpInfo answer) {
    answers[query] = std::move(answer);
  });
  return answers;
}

}  // namespace kestrilo
