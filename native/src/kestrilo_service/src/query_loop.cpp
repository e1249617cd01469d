// Drives many IP-information queries from one event loop on the calling thread:
// curl_multi_socket_action with epoll and timers, so each wake-up touches only the transfers
// whose sockets are ready. Queries start in quick turns until all run, unless this machine
// cannot hold that many; then as many run as it can, and the next starts as each ends.
#include "curl_transfer.hpp"
#include "kestrilo_service/ip_info.hpp"
#include "name_lookup.hpp"
#include "open_file_limit.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>

namespace kestrilo {
namespace {

using Clock = std::chrono::steady_clock;

// Descriptors kept free for the rest of the process (the window, other checks, logs).
constexpr std::size_t kReservedDescriptors = 256;
// With nothing in flight and still no room, wait this long before trying again, and give up on
// a query after this many tries in a row.
constexpr std::chrono::milliseconds kShortageBackoff{50};
constexpr int kShortageAttempts = 200;
// libcurl keeps every connection of a multi handle in one cache and finds a closing connection
// there by walking all the others, so one multi with n transfers costs O(n) per transfer end.
// The loop therefore spreads its transfers over several multi handles of this many each; all
// of them are driven by the one epoll set and run on this one thread. Each multi handle loads
// the certificate store once (some 50 ms for the system's), hence few large ones.
constexpr std::size_t kTransfersPerMulti = 1024;
// A multi handle holds a socket pair of its own for wake-ups.
constexpr std::size_t kDescriptorsPerMulti = 2;
// Transfers started per turn of the loop. Starting one costs a connect() and some memory; a
// start of thousands at once would keep the loop from reading answers that have arrived, and
// the queries waiting on them would run into their time limits.
constexpr std::size_t kStartsPerTurn = 256;
// Queries whose names are being looked up (or have been, and wait to start) at once. Each
// holds a descriptor in reserve, so that it starts as soon as its names are known: its time
// limit runs from the start of its lookups.
constexpr std::size_t kLookupsAhead = 256;
// Epoll data of the lookups' sockets carry this in their upper half; transfers carry the index
// of their multi handle there.
constexpr std::uint64_t kLookupTag = std::uint64_t{0xffffffff} << 32;

class QueryLoop;

// The API bases and tokens of the queries, each read once: a check has one of each.
class QueryTargets {
 public:
  struct Entry {
    std::string api_base;
    std::optional<std::string> token;
    QueryTarget target;
    curl_slist* headers = nullptr;  // the token's header, shared by every transfer
    bool token_unsendable = false;
  };
  QueryTargets() = default;
  QueryTargets(const QueryTargets&) = delete;
  QueryTargets& operator=(const QueryTargets&) = delete;
  ~QueryTargets() {
    for (const auto& entry : entries_) {
      if (entry->headers) curl_slist_free_all(entry->headers);
    }
  }

  const Entry& of(const IpQuery& query) {
    const auto same = [&](const Entry& entry) {
      return entry.api_base == query.api_base &&
             entry.token.has_value() == query.token.has_value() &&
             (!entry.token || *entry.token == *query.token);
    };
    if (last_ && same(*last_)) return *last_;
    for (const auto& entry : entries_) {
      if (same(*entry)) return *(last_ = entry.get());
    }
    auto entry = std::make_unique<Entry>(
        Entry{std::string(query.api_base),
              query.token ? std::optional<std::string>(*query.token) : std::nullopt,
              QueryTarget(query.api_base)});
    entry->target = QueryTarget(entry->api_base);  // viewing the entry's own copy
    entry->headers = token_headers(query.token, entry->target, entry->token_unsendable);
    entries_.push_back(std::move(entry));
    return *(last_ = entries_.back().get());
  }

 private:
  std::vector<std::unique_ptr<Entry>> entries_;
  Entry* last_ = nullptr;
};

// One multi handle of the loop, with the timer libcurl asked for.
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
  QueryLoop(const std::vector<IpQuery>& queries, const QueryOptions& options)
      : queries_(queries), options_(options), answers_(queries.size(), IpInfo{.error = true}) {}

  ~QueryLoop() {
    for (CurlTransfer* transfer : running_) {
      curl_multi_remove_handle(shards_[transfer->shard]->multi, transfer->easy());
      delete transfer;
    }
    running_.clear();
    spare_.clear();
    for (auto& shard : shards_) curl_multi_cleanup(shard->multi);
    lookups_.reset();
    if (epoll_ >= 0) close(epoll_);
  }

  QueryLoop(const QueryLoop&) = delete;
  QueryLoop& operator=(const QueryLoop&) = delete;

  std::vector<IpInfo> run() {
    ensure_curl_ready();
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return std::move(answers_);

    const std::size_t free_now = free_file_descriptors();
    budget_ = free_now > kReservedDescriptors ? free_now - kReservedDescriptors : 1;
    for (std::size_t i = 0; i < queries_.size(); ++i) pending_.push_back(i);
    lookups_ = std::make_unique<NameLookups>(epoll_, kLookupTag);
    if (lookups_->usable()) {
      descriptors_in_use_ += NameLookups::kDescriptors;
    } else {
      lookups_.reset();  // libcurl resolves every name itself
    }

    std::vector<epoll_event> events(1024);
    while (!pending_.empty() || !looked_up_.empty() || !running_.empty()) {
      if (!back_off_) start_pending();
      if (running_.empty() && !lookups_open()) {
        if (pending_.empty() && ready_.empty()) break;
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
          lookups_->on_ready(static_cast<int>(key & 0xffffffff), mask & CURL_CSELECT_IN,
                             events[k].events & (EPOLLOUT | EPOLLERR));
          continue;
        }
        curl_multi_socket_action(shards_[key >> 32]->multi, static_cast<curl_socket_t>(key), mask,
                                 &running);
      }
      const auto now = Clock::now();
      if (lookups_open()) {
        const auto deadline = lookups_->next_deadline();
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
    return std::move(answers_);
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

  bool can_start_more() const {
    return !back_off_ && (!ready_.empty() || (!pending_.empty() && !waiting_for_lookups_)) &&
           (running_.empty() || descriptors_in_use_ < budget_);
  }

  int wait_milliseconds() const {
    if (can_start_more()) return 0;
    std::optional<Clock::time_point> next;
    if (lookups_open()) next = lookups_->next_deadline();
    for (const auto& shard : shards_) {
      if (shard->deadline && (!next || *shard->deadline < *next)) next = shard->deadline;
    }
    if (!next) return 1000;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1000));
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
    if (!running_.empty() && descriptors_in_use_ + kDescriptorsPerMulti > budget_) {
      return nullptr;
    }
    auto shard = std::make_unique<MultiShard>();
    shard->loop = this;
    shard->id = static_cast<std::uint32_t>(shards_.size());
    shard->multi = curl_multi_init();
    if (shard->multi == nullptr) return nullptr;
    curl_multi_setopt(shard->multi, CURLMOPT_SOCKETFUNCTION, &QueryLoop::on_socket);
    curl_multi_setopt(shard->multi, CURLMOPT_SOCKETDATA, shard.get());
    curl_multi_setopt(shard->multi, CURLMOPT_TIMERFUNCTION, &QueryLoop::on_timer);
    curl_multi_setopt(shard->multi, CURLMOPT_TIMERDATA, shard.get());
    curl_multi_setopt(shard->multi, CURLMOPT_PIPELINING, long{CURLPIPE_NOTHING});
    descriptors_in_use_ += kDescriptorsPerMulti;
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

  void start_pending() {
    waiting_for_lookups_ = false;
    for (std::size_t turn = 0; turn < kStartsPerTurn; ++turn) {
      const bool from_ready = !ready_.empty();
      if (!from_ready && pending_.empty()) return;
      const std::size_t index = from_ready ? ready_.front() : pending_.front();
      LookedUp* looked_up = from_ready ? &looked_up_.find(index)->second : nullptr;
      if (!from_ready && (!front_plan_ || front_plan_->first != index)) {
        front_plan_.emplace(index,
                            plan_query(queries_[index], targets_.of(queries_[index]).target));
      }
      QueryPlan& plan = from_ready ? looked_up->plan : front_plan_->second;
      if (!from_ready && lookups_ && !plan.names.empty()) {
        const bool room = descriptors_in_use_ + looked_up_.size() < budget_ ||
                          (running_.empty() && looked_up_.empty());
        if (looked_up_.size() >= kLookupsAhead || !room) {
          waiting_for_lookups_ = true;
          return;
        }
        pending_.pop_front();
        begin_lookups(index, std::move(plan));
        front_plan_.reset();
        continue;
      }
      auto time_left = options_.timeout;
      bool names_given = false;
      if (from_ready) {
        time_left -=
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - looked_up->began);
        names_given = looked_up->complete;
      }
      const int cost = descriptor_cost(plan, names_given);
      if (!running_.empty() && descriptors_in_use_ + static_cast<std::size_t>(cost) > budget_) {
        return;
      }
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
      if (time_left <= std::chrono::milliseconds::zero()) continue;  // spent on its lookups
      std::unique_ptr<CurlTransfer> transfer;
      TransferOutcome prepared;
      MultiShard* shard = nullptr;
      try {
        transfer = spare_transfer();
        transfer->assign(index, cost);
        const QueryTargets::Entry& target = targets_.of(queries_[index]);
        prepared = target.token_unsendable ? TransferOutcome::kFailed
                                           : transfer->prepare(used, options_, time_left,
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
        if (transfer) keep_spare(std::move(transfer));
        if (prepared == TransferOutcome::kFailed) continue;  // its answer stays an error
        retry_later(index);  // with its names looked up afresh when its turn comes again
        return;
      }
      descriptors_in_use_ += static_cast<std::size_t>(cost);
      ++shard->transfers;
      transfer->shard = shard->id;
      transfer->slot = running_.size();
      running_.push_back(transfer.release());
    }
  }

  std::unique_ptr<CurlTransfer> spare_transfer() {
    if (spare_.empty()) return std::make_unique<CurlTransfer>();
    std::unique_ptr<CurlTransfer> transfer = std::move(spare_.back());
    spare_.pop_back();
    return transfer;
  }

  void keep_spare(std::unique_ptr<CurlTransfer> transfer) {
    transfer->recycle();
    spare_.push_back(std::move(transfer));
  }

  // A query that found no room goes back to the front of the queue, and the budget shrinks to
  // what is running now, so the next start waits until one of those has ended. With nothing
  // running the loop waits a little instead, and gives up on the query after many tries.
  void retry_later(std::size_t index) {
    const auto queued = std::find(pending_.begin(), pending_.end(), index);
    if (running_.empty()) {
      back_off_ = true;
      if (++shortage_attempts_[index] >= kShortageAttempts) {
        if (queued != pending_.end()) pending_.erase(queued);
        return;  // its answer stays an error
      }
    }
    if (queued == pending_.end()) pending_.push_front(index);
    budget_ = std::max<std::size_t>(descriptors_in_use_, 1);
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
    --shard.transfers;
    if (!shard.listed) {
      shard.listed = true;
      with_room_.push_back(shard.id);
    }
    descriptors_in_use_ -= static_cast<std::size_t>(transfer->descriptor_cost());
    switch (transfer->finish(result)) {
      case TransferOutcome::kAnswered:
        answers_[transfer->index()] = transfer->answer();
        break;
      case TransferOutcome::kFailed:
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

  const std::vector<IpQuery>& queries_;
  const QueryOptions& options_;
  std::vector<IpInfo> answers_;
  std::deque<std::size_t> pending_;
  std::vector<CurlTransfer*> running_;  // owned while they run; each knows its slot here
  std::vector<std::unique_ptr<CurlTransfer>> spare_;  // ended, kept for the next queries
  std::unordered_map<std::size_t, int> shortage_attempts_;
  std::vector<std::pair<CURL*, CURLcode>> finished_;
  std::vector<std::unique_ptr<MultiShard>> shards_;
  std::vector<std::uint32_t> with_room_;
  std::deque<std::size_t> ready_;  // looked up, in the order their lookups ended
  std::unordered_map<std::size_t, LookedUp> looked_up_;
  QueryTargets targets_;
  std::optional<std::pair<std::size_t, QueryPlan>> front_plan_;  // of pending_.front()
  std::size_t descriptors_in_use_ = 0;
  std::size_t budget_ = 0;
  bool back_off_ = false;
  bool waiting_for_lookups_ = false;
  int epoll_ = -1;
  // Last, so that lookups still open when the loop ends are answered while all else lives.
  std::unique_ptr<NameLookups> lookups_;
};

}  // namespace

std::vector<IpInfo> fetch_ip_info_all(const std::vector<IpQuery>& queries,
                                      const QueryOptions& options) {
  if (queries.empty()) return {};
  return QueryLoop(queries, options).run();
}

}  // namespace kestrilo
