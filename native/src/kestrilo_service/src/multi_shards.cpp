#include "multi_shards.hpp"

#include "local_faults.hpp"

#include <sys/epoll.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kestrilo {
namespace {

// libcurl keeps every connection of a multi handle in one cache and finds a closing connection
// there by walking all the others, so one multi with n transfers costs O(n) per transfer end.
// Each loop therefore spreads its transfers over multi handles of this many each, all driven
// by its one epoll set. Each multi handle loads the certificate store once (some 50 ms for the
// system's), hence few large ones.
constexpr std::size_t kTransfersPerMulti = 1024;
// A multi handle holds a socket pair of its own for wake-ups.
constexpr std::size_t kDescriptorsPerMulti = 2;
// After a curl_multi_socket_action that failed, the multi handle's timers run again this soon,
// so that its transfers still reach their ends.
constexpr std::chrono::milliseconds kRetryAfterFault{10};

void note_multi_fault(const char* where, CURLMcode code) {
  note_local_fault(where, "CURLMcode " + std::to_string(code), curl_multi_strerror(code));
}

void note_epoll_fault(const char* where, int error) {
  note_local_fault(where, "errno " + std::to_string(error), std::strerror(error));
}

}  // namespace

MultiShards::~MultiShards() {
  for (CurlTransfer* transfer : running_) {
    curl_multi_remove_handle(shards_[transfer->shard]->multi, transfer->easy());
    delete transfer;
  }
  check_.running.fetch_sub(running_.size(), std::memory_order_relaxed);
  for (auto& shard : shards_) curl_multi_cleanup(shard->multi);
}

MultiShards::Shard* MultiShards::shard_with_room() {
  while (!with_room_.empty()) {
    Shard* shard = shards_[with_room_.back()].get();
    if (shard->transfers < kTransfersPerMulti) return shard;
    shard->listed = false;
    with_room_.pop_back();
  }
  if (!descriptors_.take(kDescriptorsPerMulti)) return nullptr;
  auto shard = std::make_unique<Shard>();
  shard->owner = this;
  shard->id = static_cast<std::uint32_t>(shards_.size());
  shard->multi = curl_multi_init();
  if (shard->multi == nullptr) {
    descriptors_.give(kDescriptorsPerMulti);
    return nullptr;
  }
  for (const CURLMcode code :
       {curl_multi_setopt(shard->multi, CURLMOPT_SOCKETFUNCTION, &MultiShards::on_socket),
        curl_multi_setopt(shard->multi, CURLMOPT_SOCKETDATA, shard.get()),
        curl_multi_setopt(shard->multi, CURLMOPT_TIMERFUNCTION, &MultiShards::on_timer),
        curl_multi_setopt(shard->multi, CURLMOPT_TIMERDATA, shard.get()),
        curl_multi_setopt(shard->multi, CURLMOPT_PIPELINING, long{CURLPIPE_NOTHING})}) {
    if (code != CURLM_OK) {
      note_multi_fault("curl_multi_setopt", code);
      curl_multi_cleanup(shard->multi);
      descriptors_.give(kDescriptorsPerMulti);
      return nullptr;
    }
  }
  shard->listed = true;
  with_room_.push_back(shard->id);
  shards_.push_back(std::move(shard));
  return shards_.back().get();
}

bool MultiShards::start(std::unique_ptr<CurlTransfer>& transfer) {
  Shard* shard = shard_with_room();
  if (shard == nullptr) return false;
  if (const CURLMcode code = curl_multi_add_handle(shard->multi, transfer->easy());
      code != CURLM_OK) {
    note_multi_fault("curl_multi_add_handle", code);
    return false;
  }
  ++shard->transfers;
  transfer->shard = shard->id;
  transfer->slot = running_.size();
  running_.push_back(transfer.release());
  check_.running.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void MultiShards::act(Shard& shard, curl_socket_t socket, int mask) {
  int running = 0;
  if (const CURLMcode code = curl_multi_socket_action(shard.multi, socket, mask, &running);
      code != CURLM_OK) {
    note_multi_fault("curl_multi_socket_action", code);
    const auto retry = Clock::now() + kRetryAfterFault;
    if (!shard.deadline || retry < *shard.deadline) shard.deadline = retry;
  }
}

void MultiShards::on_event(std::uint64_t key, std::uint32_t events) {
  int mask = 0;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) mask |= CURL_CSELECT_IN;
  if (events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
  if (events & EPOLLERR) mask |= CURL_CSELECT_ERR;
  act(*shards_[key >> 32], static_cast<curl_socket_t>(key & 0xffffffff), mask);
}

void MultiShards::on_time(Clock::time_point now) {
  for (auto& shard : shards_) {
    if (shard->deadline && now >= *shard->deadline) {
      shard->deadline.reset();
      act(*shard, CURL_SOCKET_TIMEOUT, 0);
    }
  }
}

std::optional<MultiShards::Clock::time_point> MultiShards::next_deadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& shard : shards_) {
    if (shard->deadline && (!next || *shard->deadline < *next)) next = shard->deadline;
  }
  return next;
}

void MultiShards::end(Shard& shard, CurlTransfer& transfer) {
  if (const CURLMcode code = curl_multi_remove_handle(shard.multi, transfer.easy());
      code != CURLM_OK) {
    note_multi_fault("curl_multi_remove_handle", code);
  }
  running_.back()->slot = transfer.slot;
  running_[transfer.slot] = running_.back();
  running_.pop_back();
  check_.running.fetch_sub(1, std::memory_order_relaxed);
  --shard.transfers;
  if (!shard.listed) {
    shard.listed = true;
    with_room_.push_back(shard.id);
  }
  descriptors_.give(static_cast<std::size_t>(transfer.descriptor_cost()));
}

void MultiShards::collect(std::vector<Ended>& ended) {
  // Removing a handle drops its messages too, so the transfers failed here go first.
  for (CurlTransfer* transfer : failed_) {
    end(*shards_[transfer->shard], *transfer);
    ended.push_back(Ended{std::unique_ptr<CurlTransfer>(transfer), CURLE_OK});
  }
  failed_.clear();
  for (auto& shard : shards_) {
    // Drain every message before removing any handle: removing one walks the message queue,
    // which makes remove-while-reading quadratic when many end together.
    done_.clear();
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(shard->multi, &left)) {
      if (message->msg == CURLMSG_DONE)
        done_.emplace_back(message->easy_handle, message->data.result);
    }
    for (const auto& [easy, result] : done_) {
      CurlTransfer* transfer = CurlTransfer::of(easy);
      end(*shard, *transfer);
      ended.push_back(Ended{std::unique_ptr<CurlTransfer>(transfer), result});
    }
  }
}

void MultiShards::fail_transfer_of(CURL* easy) {
  CurlTransfer* transfer = CurlTransfer::of(easy);
  if (transfer == nullptr || transfer->failed_locally()) return;
  transfer->fail_locally();
  failed_.push_back(transfer);
}

int MultiShards::on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* registered) {
  auto* shard = static_cast<Shard*>(self);
  MultiShards& owner = *shard->owner;
  if (what == CURL_POLL_REMOVE) {
    // libcurl may have closed the socket already: one gone from the set is no fault.
    if (epoll_ctl(owner.epoll_, EPOLL_CTL_DEL, fd, nullptr) != 0 && errno != ENOENT &&
        errno != EBADF) {
      note_epoll_fault("epoll_ctl(EPOLL_CTL_DEL)", errno);
    }
    curl_multi_assign(shard->multi, fd, nullptr);
    return 0;
  }
  epoll_event event{};
  event.data.u64 = (std::uint64_t{shard->id} << 32) | static_cast<std::uint32_t>(fd);
  if (what & CURL_POLL_IN) event.events |= EPOLLIN | EPOLLRDHUP;
  if (what & CURL_POLL_OUT) event.events |= EPOLLOUT;
  // libcurl's note of whether a socket is registered can be behind the set's: a descriptor
  // closed and opened again under the same number, or one whose registration failed.
  const int first = registered != nullptr ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  const int second = registered != nullptr ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (epoll_ctl(owner.epoll_, first, fd, &event) != 0 &&
      (errno != (registered != nullptr ? ENOENT : EEXIST) ||
       epoll_ctl(owner.epoll_, second, fd, &event) != 0)) {
    // Unwatched, the transfer would wait for its time limit: it ends now, as this machine's
    // fault, and its query is tried again.
    note_epoll_fault(
        registered != nullptr ? "epoll_ctl(EPOLL_CTL_MOD)" : "epoll_ctl(EPOLL_CTL_ADD)", errno);
    owner.fail_transfer_of(easy);
    return 0;
  }
  if (registered == nullptr) {
    if (const CURLMcode code = curl_multi_assign(shard->multi, fd, shard); code != CURLM_OK) {
      note_multi_fault("curl_multi_assign", code);
    }
  }
  return 0;
}

int MultiShards::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* shard = static_cast<Shard*>(self);
  if (timeout_ms < 0) {
    shard->deadline.reset();
  } else {
    shard->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

}  // namespace kestrilo
