// Lookups through c-ares on an epoll set, driven as a check's loop drives them: a lookup whose
// resolver never answers still ends, without addresses, once its tries have run out, and the
// loop sleeps until each next try instead of spinning; meanwhile it keeps no other lookup
// waiting for its slot.
#include "name_lookup.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrilo {
namespace {

using namespace std::chrono_literals;
using Clock = NameLookups::Clock;

constexpr std::uint64_t kTag = std::uint64_t{0xffffffff} << 32;

// A loopback UDP socket that takes every datagram and answers none.
class SilentResolver {
 public:
  SilentResolver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback UDP socket";
      return;
    }
    server_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~SilentResolver() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  const std::string& server() const { return server_; }

 private:
  int fd_ = -1;
  std::string server_;
};

// Drives `lookups` on `epoll` as the check's loop does, until `done()` or for at most `limit`;
// answers the number of epoll_wait calls.
template <typename Done>
int drive(NameLookups& lookups, int epoll, Done&& done, Clock::duration limit) {
  int waits = 0;
  const auto started = Clock::now();
  std::array<epoll_event, 8> events{};
  while (!done() && Clock::now() - started < limit) {
    auto now = Clock::now();
    int timeout = 1000;
    if (const auto deadline = lookups.next_deadline(now)) {
      timeout = static_cast<int>(std::clamp<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count(), 0, 1000));
    }
    const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout);
    ++waits;
    for (int k = 0; k < ready; ++k) {
      lookups.on_ready(static_cast<int>(events[k].data.u64 & 0xffffffff),
                       events[k].events & (EPOLLIN | EPOLLERR | EPOLLHUP),
                       events[k].events & EPOLLOUT);
    }
    now = Clock::now();
    if (const auto deadline = lookups.next_deadline(now); deadline && now >= *deadline) {
      lookups.on_time();
    }
  }
  return waits;
}

struct Driven {
  std::optional<std::vector<std::string>> addresses;
  int waits = 0;  // epoll_wait calls until the lookup ended
};

// Looks `host` up and drives the lookups as the check's loop does, for at most `limit`.
Driven look_up(const std::string& host, const std::string& servers, Clock::duration limit) {
  Driven driven;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  EXPECT_GE(epoll, 0);
  {
    LookupWindow window(NameLookups::kWindow);
    NameLookups lookups(epoll, kTag, window, servers);
    EXPECT_TRUE(lookups.usable());
    lookups.lookup(
        host, [] {}, [&](std::vector<std::string> found) { driven.addresses = found; });
    driven.waits = drive(
        lookups, epoll, [&] { return driven.addresses.has_value(); }, limit);
  }
  ::close(epoll);
  return driven;
}

TEST(NameLookups, EndWithoutAddressesWhenTheResolverNeverAnswers) {
  const SilentResolver resolver;
  // Two tries of two seconds each, for the name's IPv4 and IPv6 addresses side by side.
  const Driven driven = look_up("nowhere.invalid", resolver.server(), 15s);
  ASSERT_TRUE(driven.addresses.has_value()) << "the lookup never ended";
  EXPECT_TRUE(driven.addresses->empty());
  EXPECT_LT(driven.waits, 100) << "the loop spun instead of sleeping until the next try";
}

TEST(NameLookups, AnswerANameOfTheHostsFileWithoutAResolver) {
  const SilentResolver resolver;
  const Driven driven = look_up("localhost", resolver.server(), 5s);
  ASSERT_TRUE(driven.addresses.has_value());
  ASSERT_FALSE(driven.addresses->empty());
  for (const std::string& address : *driven.addresses) {
    EXPECT_TRUE(address == "127.0.0.1" || address == "[::1]") << address;
  }
}

// A question the resolver never answers gives its slot in the window back soon, while its
// lookup goes on: the lookups queued behind it start long before its tries run out.
TEST(NameLookups, AnUnansweredQuestionHoldsItsSlotOnlyBriefly) {
  const SilentResolver resolver;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(epoll, 0);
  std::vector<Clock::time_point> started;
  {
    LookupWindow window(1);
    NameLookups lookups(epoll, kTag, window, resolver.server());
    ASSERT_TRUE(lookups.usable());
    for (const char* host : {"first.invalid", "second.invalid", "third.invalid"}) {
      lookups.lookup(
          host, [&] { started.push_back(Clock::now()); }, [](std::vector<std::string>) {});
    }
    ASSERT_EQ(started.size(), 1u);  // a window of one
    drive(
        lookups, epoll, [&] { return started.size() == 3; }, 10s);
  }
  ::close(epoll);
  ASSERT_EQ(started.size(), 3u) << "the lookups behind an unanswered one never started";
  // A try lasts two seconds: the third would start after eight had each waited its turn.
  EXPECT_LT(started[2] - started[0], 2s);
  EXPECT_GE(started[1] - started[0], NameLookups::kShortestHold);  // and it did hold
}

}  // namespace
}  // namespace kestrilo
