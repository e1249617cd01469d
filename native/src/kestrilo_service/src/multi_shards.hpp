#pragma once

// The multi handles of one query loop and the transfers running in them, all driven through
// the loop's one epoll set with curl_multi_socket_action, so that each wake-up touches only the
// transfers whose sockets are ready. Private to the engine.

#include "check_state.hpp"
#include "curl_transfer.hpp"
#include "loop_descriptors.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kestrilo {

class MultiShards {
 public:
  using Clock = std::chrono::steady_clock;
  // The upper half of the epoll data of a transfer's socket is its multi handle's number, the
  // lower half the descriptor. Numbers from this one up are the loop's for other sockets.
  static constexpr std::uint64_t kFirstForeignTag = std::uint64_t{0xffffffff} << 32;

  struct Ended {
    std::unique_ptr<CurlTransfer> transfer;
    CURLcode result;
  };

  MultiShards(CheckState& check, int epoll, LoopDescriptors& descriptors)
      : check_(check), epoll_(epoll), descriptors_(descriptors) {}
  // Removes and frees every transfer still running, then the multi handles.
  ~MultiShards();
  MultiShards(const MultiShards&) = delete;
  MultiShards& operator=(const MultiShards&) = delete;

  // Adds the prepared transfer to a multi handle with room, made when every one is full, and
  // takes it over. Leaves it with the caller and answers false when no multi handle could be
  // made or libcurl refused it (this machine's shortage).
  bool start(std::unique_ptr<CurlTransfer>& transfer);

  // Transfers running here.
  std::size_t running() const { return running_.size(); }

  // What epoll reported for a transfer's socket (event data `key`).
  void on_event(std::uint64_t key, std::uint32_t events);
  // Runs the timers of the multi handles that are due at `now`.
  void on_time(Clock::time_point now);
  std::optional<Clock::time_point> next_deadline() const;

  // Moves every transfer that has ended since the last call into `ended`, out of its multi
  // handle, and gives back the descriptors it held.
  void collect(std::vector<Ended>& ended);

 private:
  struct Shard {
    MultiShards* owner = nullptr;
    std::uint32_t id = 0;
    CURLM* multi = nullptr;
    std::size_t transfers = 0;
    bool listed = false;  // in with_room_
    std::optional<Clock::time_point> deadline{};
  };

  Shard* shard_with_room();
  void act(Shard& shard, curl_socket_t socket, int mask);
  void end(Shard& shard, CurlTransfer& transfer);
  // A socket that could not be watched: its transfer is ended by collect().
  void fail_transfer_of(CURL* easy);

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* registered);
  static int on_timer(CURLM*, long timeout_ms, void* self);

  CheckState& check_;
  const int epoll_;
  LoopDescriptors& descriptors_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<std::uint32_t> with_room_;
  std::vector<CurlTransfer*> running_;  // owned while they run; each knows its slot here
  std::vector<CurlTransfer*> failed_;   // running, to be ended by collect()
  std::vector<std::pair<CURL*, CURLcode>> done_;
};

}  // namespace kestrilo
