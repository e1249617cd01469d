#pragma once
// Runs every transfer of a multi handle to its end the way libcurl's documentation gives for
// many transfers: curl_multi_socket_action on an epoll set, with libcurl's timer as a timerfd
// in that set, so each wake-up touches only the transfers whose sockets are ready. `done` gets
// each finished handle with its result before the handle is removed and cleaned up.

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace bench {

namespace detail {

struct EpollLoop {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  ~EpollLoop() {
    close(timer);
    close(epoll);
  }
};

inline int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* loop = static_cast<EpollLoop*>(self);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->epoll, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  epoll_event event{};
  event.data.fd = fd;
  if (what & CURL_POLL_IN) event.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) event.events |= EPOLLOUT;
  if (epoll_ctl(loop->epoll, EPOLL_CTL_MOD, fd, &event) != 0) {
    epoll_ctl(loop->epoll, EPOLL_CTL_ADD, fd, &event);
  }
  return 0;
}

inline int on_timer(CURLM*, long timeout_ms, void* self) {
  auto* loop = static_cast<EpollLoop*>(self);
  itimerspec spec{};
  if (timeout_ms == 0) {
    spec.it_value.tv_nsec = 1;  // at once; a zero would disarm the timer
  } else if (timeout_ms > 0) {
    spec.it_value.tv_sec = timeout_ms / 1000;
    spec.it_value.tv_nsec = (timeout_ms % 1000) * 1'000'000;
  }
  timerfd_settime(loop->timer, 0, &spec, nullptr);
  return 0;
}

}  // namespace detail

template <typename Done>
void run_multi(CURLM* multi, Done&& done) {
  detail::EpollLoop loop;
  epoll_event timer_event{};
  timer_event.events = EPOLLIN;
  timer_event.data.fd = loop.timer;
  epoll_ctl(loop.epoll, EPOLL_CTL_ADD, loop.timer, &timer_event);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &detail::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &loop);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &detail::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &loop);
  int running = 0;
  curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  std::array<epoll_event, 1024> events;
  while (running > 0) {
    const int ready = epoll_wait(loop.epoll, events.data(), events.size(), 1000);
    for (int k = 0; k < ready; ++k) {
      if (events[k].data.fd == loop.timer) {
        std::uint64_t expirations = 0;
        (void)read(loop.timer, &expirations, sizeof expirations);
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        continue;
      }
      int mask = 0;
      if (events[k].events & (EPOLLIN | EPOLLHUP)) mask |= CURL_CSELECT_IN;
      if (events[k].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (events[k].events & EPOLLERR) mask |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, events[k].data.fd, mask, &running);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      done(easy, message->data.result);
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
  }
}

// Counts the transfers answered 200.
inline void run_multi(CURLM* multi, long& ok, long& failed) {
  run_multi(multi, [&](CURL* easy, CURLcode result) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    (result == CURLE_OK && status == 200) ? ++ok : ++failed;
  });
}

}  // namespace bench
