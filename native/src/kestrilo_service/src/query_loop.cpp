// Drives many IP-information queries from one libcurl multi handle on the calling thread:
// curl_multi_socket_action with epoll and a timer, so each wake-up touches only the transfers
// whose sockets are ready. Every query is started at once unless this machine cannot hold that
// many; then as many run as it can, and the next starts as each ends.
#include "curl_transfer.hpp"
#include "kestrilo_service/ip_info.hpp"
#include "open_file_limit.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

class QueryLoop {
 public:
  QueryLoop(const std::vector<IpQuery>& queries, const QueryOptions& options)
      : queries_(queries), options_(options), answers_(queries.size(), IpInfo{.error = true}) {}

  ~QueryLoop() {
    for (auto& [easy, transfer] : in_flight_) {
      curl_multi_remove_handle(multi_, easy);
    }
    in_flight_.clear();
    if (multi_) curl_multi_cleanup(multi_);
    if (epoll_ >= 0) close(epoll_);
  }

  QueryLoop(const QueryLoop&) = delete;
  QueryLoop& operator=(const QueryLoop&) = delete;

  std::vector<IpInfo> run() {
    ensure_curl_ready();
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    multi_ = curl_multi_init();
    if (epoll_ < 0 || multi_ == nullptr) return std::move(answers_);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &QueryLoop::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &QueryLoop::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long{CURLPIPE_NOTHING});

    const std::size_t free_now = free_file_descriptors();
    budget_ = free_now > kReservedDescriptors ? free_now - kReservedDescriptors : 1;
    for (std::size_t i = 0; i < queries_.size(); ++i) pending_.push_back(i);

    std::vector<epoll_event> events(1024);
    while (!pending_.empty() || !in_flight_.empty()) {
      if (!back_off_) start_pending();
      if (in_flight_.empty()) {
        if (pending_.empty()) break;
        std::this_thread::sleep_for(kShortageBackoff);  // nothing but time will free room
        back_off_ = false;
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
        curl_multi_socket_action(multi_, events[k].data.fd, mask, &running);
      }
      if (deadline_ && Clock::now() >= *deadline_) {
        deadline_.reset();
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      collect_finished();
    }
    return std::move(answers_);
  }

 private:
  int wait_milliseconds() const {
    if (!deadline_) return 1000;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1000));
  }

  void start_pending() {
    while (!pending_.empty()) {
      const std::size_t index = pending_.front();
      const int cost = CurlTransfer::descriptor_cost_of(queries_[index]);
      if (!in_flight_.empty() && descriptors_in_use_ + static_cast<std::size_t>(cost) > budget_) {
        return;
      }
      std::unique_ptr<CurlTransfer> transfer;
      TransferOutcome prepared;
      try {
        transfer = std::make_unique<CurlTransfer>(index, cost);
        prepared = transfer->prepare(queries_[index], options_);
      } catch (const std::bad_alloc&) {
        prepared = TransferOutcome::kLocalShortage;
      }
      if (prepared == TransferOutcome::kFailed) {
        pending_.pop_front();
        continue;  // its answer stays an error
      }
      if (prepared == TransferOutcome::kLocalShortage ||
          curl_multi_add_handle(multi_, transfer->easy()) != CURLM_OK) {
        retry_later(index);
        return;
      }
      pending_.pop_front();
      descriptors_in_use_ += static_cast<std::size_t>(cost);
      CURL* easy = transfer->easy();
      in_flight_.emplace(easy, std::move(transfer));
    }
  }

  // A query that found no room goes back to the front of the queue, and the budget shrinks to
  // what is running now, so the next start waits until one of those has ended. With nothing
  // running the loop waits a little instead, and gives up on the query after many tries.
  void retry_later(std::size_t index) {
    const auto queued = std::find(pending_.begin(), pending_.end(), index);
    if (in_flight_.empty()) {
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
    // Drain every message before removing any handle: removing one walks the message queue,
    // which makes remove-while-reading quadratic when thousands end together.
    finished_.clear();
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) {
        finished_.emplace_back(message->easy_handle, message->data.result);
      }
    }
    for (const auto& [easy, result] : finished_) {
      curl_multi_remove_handle(multi_, easy);
      auto node = in_flight_.extract(easy);
      if (node.empty()) continue;
      CurlTransfer& transfer = *node.mapped();
      descriptors_in_use_ -= static_cast<std::size_t>(transfer.descriptor_cost());
      switch (transfer.finish(result)) {
        case TransferOutcome::kAnswered:
          answers_[transfer.index()] = transfer.answer();
          break;
        case TransferOutcome::kFailed:
          break;
        case TransferOutcome::kLocalShortage:
          retry_later(transfer.index());
          break;
      }
    }
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void* registered) {
    auto* loop = static_cast<QueryLoop*>(self);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, fd, nullptr);
      curl_multi_assign(loop->multi_, fd, nullptr);
      return 0;
    }
    epoll_event event{};
    event.data.fd = fd;
    if (what & CURL_POLL_IN) event.events |= EPOLLIN | EPOLLRDHUP;
    if (what & CURL_POLL_OUT) event.events |= EPOLLOUT;
    if (registered != nullptr) {
      if (epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT) {
        epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, fd, &event);
      }
    } else {
      if (epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, fd, &event) != 0 && errno == EEXIST) {
        epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, fd, &event);
      }
      curl_multi_assign(loop->multi_, fd, loop);
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* loop = static_cast<QueryLoop*>(self);
    if (timeout_ms < 0) {
      loop->deadline_.reset();
    } else {
      loop->deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  const std::vector<IpQuery>& queries_;
  const QueryOptions& options_;
  std::vector<IpInfo> answers_;
  std::deque<std::size_t> pending_;
  std::unordered_map<CURL*, std::unique_ptr<CurlTransfer>> in_flight_;
  std::unordered_map<std::size_t, int> shortage_attempts_;
  std::vector<std::pair<CURL*, CURLcode>> finished_;
  std::size_t descriptors_in_use_ = 0;
  std::size_t budget_ = 0;
  bool back_off_ = false;
  std::optional<Clock::time_point> deadline_;
  CURLM* multi_ = nullptr;
  int epoll_ = -1;
};

}  // namespace

std::vector<IpInfo> fetch_ip_info_all(const std::vector<IpQuery>& queries,
                                      const QueryOptions& options) {
  if (queries.empty()) return {};
  return QueryLoop(queries, options).run();
}

}  // namespace kestrilo
