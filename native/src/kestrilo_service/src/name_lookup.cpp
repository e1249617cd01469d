#include "name_lookup.hpp"

#include "local_faults.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace kestrilo {
namespace {

// Each try waits this long for an answer; the query's own time limit bounds the whole.
constexpr int kTryMilliseconds = 2000;
constexpr int kTries = 2;

std::vector<std::string> addresses_of(const ares_addrinfo* result) {
  std::vector<std::string> out;
  for (const ares_addrinfo_node* node = result ? result->nodes : nullptr; node != nullptr;
       node = node->ai_next) {
    char text[INET6_ADDRSTRLEN];
    if (node->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
    } else if (node->ai_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
      if (inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text)) {
        out.push_back("[" + std::string(text) + "]");
      }
    }
  }
  return out;
}

}  // namespace

struct NameLookups::Running {
  NameLookups* owner;
  Done done;
  Clock::time_point sent{};
  bool holds_slot = true;
};

NameLookups::NameLookups(int epoll, std::uint64_t tag, LookupWindow& window,
                         const std::string& servers)
    : epoll_(epoll), tag_(tag), window_(window) {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS; });
  if (!ready) return;
  ares_options options{};
  options.sock_state_cb = &NameLookups::on_socket_state;
  options.sock_state_cb_data = this;
  options.timeout = kTryMilliseconds;
  options.tries = kTries;
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &options,
                        ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) ==
      ARES_SUCCESS) {
    if (!servers.empty() && ares_set_servers_ports_csv(channel, servers.c_str()) != ARES_SUCCESS) {
      ares_destroy(channel);
      return;
    }
    channel_ = channel;
  }
}

NameLookups::~NameLookups() {
  if (channel_) ares_destroy(channel_);  // answers every open lookup with ARES_EDESTRUCTION
  for (Request& request : waiting_) {
    request.started();
    request.done({});
  }
}

void NameLookups::lookup(std::string host, Started started, Done done) {
  if (!channel_) {
    started();
    done({});
    return;
  }
  waiting_.push_back(Request{std::move(host), std::move(started), std::move(done)});
  start_waiting();
}

void NameLookups::start_waiting() {
  while (!waiting_.empty() && window_.take()) {
    Request request = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    auto* running = new Running{this, std::move(request.done), Clock::now()};
    in_window_.push_back(running);
    request.started();
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // May answer at once (a name of the hosts file): on_answer then runs before this returns.
    ares_getaddrinfo(channel_, request.host.c_str(), nullptr, &hints, &NameLookups::on_answer,
                     running);
  }
  // Slots that another channel gives back wake no one here: look again soon.
  if (!waiting_.empty()) look_again_at_ = Clock::now() + kWindowPoll;
}

void NameLookups::release_held_slots(Clock::time_point now) {
  while (!in_window_.empty() && now - in_window_.front()->sent >= hold()) {
    in_window_.front()->holds_slot = false;
    in_window_.pop_front();
    window_.give();
  }
}

NameLookups::Clock::duration NameLookups::hold() const {
  return std::clamp<Clock::duration>(4 * answer_time_, kShortestHold, kLongestHold);
}

void NameLookups::release_slots_up_to(Running* answered, bool resolver_answered) {
  const auto at = std::find(in_window_.begin(), in_window_.end(), answered);
  const auto first = resolver_answered ? in_window_.begin() : at;
  for (auto slot = first; slot != at + 1; ++slot) {
    (*slot)->holds_slot = false;
    window_.give();
  }
  in_window_.erase(first, at + 1);
}

void NameLookups::on_answer(void* arg, int status, int, ares_addrinfo* result) {
  std::unique_ptr<Running> running(static_cast<Running*>(arg));
  NameLookups& owner = *running->owner;
  --owner.running_;
  // Any outcome but silence says the resolver has read the question.
  const bool resolver_answered = status != ARES_ETIMEOUT && status != ARES_ECONNREFUSED &&
                                 status != ARES_EDESTRUCTION && status != ARES_ECANCELLED;
  if (resolver_answered) {
    owner.answer_time_ += (Clock::now() - running->sent - owner.answer_time_) / 8;
  }
  if (running->holds_slot) owner.release_slots_up_to(running.get(), resolver_answered);
  running->done(status == ARES_SUCCESS ? addresses_of(result) : std::vector<std::string>());
  if (result) ares_freeaddrinfo(result);
  if (status != ARES_EDESTRUCTION) owner.start_waiting();
}

void NameLookups::on_ready(int descriptor, bool readable, bool writable) {
  ares_process_fd(channel_, readable ? descriptor : ARES_SOCKET_BAD,
                  writable ? descriptor : ARES_SOCKET_BAD);
}

void NameLookups::on_time() {
  if (!channel_) return;
  release_held_slots(Clock::now());
  ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  start_waiting();
}

std::optional<NameLookups::Clock::time_point> NameLookups::next_deadline(
    Clock::time_point now) const {
  if (!channel_ || (running_ == 0 && waiting_.empty())) return std::nullopt;
  std::optional<Clock::time_point> next;
  // c-ares reckons from its own reading of the clock and answers zero once a try is overdue.
  timeval left{};
  if (ares_timeout(channel_, nullptr, &left) != nullptr) {
    next = now + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
  }
  // Lookups that wait for a slot start when the oldest question in the window has held its
  // slot long enough, or when another channel gives one back.
  if (!waiting_.empty()) {
    const auto free_at = in_window_.empty()
                             ? look_again_at_
                             : std::max(now - hold(), in_window_.front()->sent) + hold();
    if (!next || free_at < *next) next = free_at;
  }
  return next;
}

void NameLookups::on_socket_state(void* self, int descriptor, int readable, int writable) {
  auto* lookups = static_cast<NameLookups*>(self);
  epoll_event event{};
  event.data.u64 = lookups->tag_ | static_cast<std::uint32_t>(descriptor);
  if (readable) event.events |= EPOLLIN;
  if (writable) event.events |= EPOLLOUT;
  if (!readable && !writable) {
    // c-ares closes the socket right after: a socket already gone is no fault.
    if (epoll_ctl(lookups->epoll_, EPOLL_CTL_DEL, descriptor, nullptr) != 0 && errno != ENOENT &&
        errno != EBADF) {
      note_local_fault("epoll_ctl(EPOLL_CTL_DEL) for a name lookup",
                       "errno " + std::to_string(errno), std::strerror(errno));
    }
    return;
  }
  if (epoll_ctl(lookups->epoll_, EPOLL_CTL_MOD, descriptor, &event) != 0 &&
      epoll_ctl(lookups->epoll_, EPOLL_CTL_ADD, descriptor, &event) != 0) {
    // The socket goes unwatched: its lookups end when their tries run out, and their queries
    // then resolve through libcurl.
    note_local_fault("epoll_ctl(EPOLL_CTL_ADD) for a name lookup", "errno " + std::to_string(errno),
                     std::strerror(errno));
  }
}

}  // namespace kestrilo
