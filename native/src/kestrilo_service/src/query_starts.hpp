#pragma once

// The queries of one loop on their way to a transfer: taken from the check's cursor, their
// names looked up, then started when descriptors allow; and what becomes of each transfer's
// end. A query's time limit runs from the start of its own connecting: from its first lookup
// when it has names to look up, else from its transfer's start. Waiting for a lookup slot or
// for descriptors comes before that and costs it nothing; a query whose lookups are still
// open at its deadline fails then and gives its descriptor back. Private to the engine.

#include "check_state.hpp"
#include "curl_transfer.hpp"
#include "loop_descriptors.hpp"
#include "multi_shards.hpp"
#include "name_lookup.hpp"
#include "query_plan.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrilo {

class QueryStarts {
 public:
  using Clock = std::chrono::steady_clock;

  QueryStarts(CheckState& check, LoopDescriptors& descriptors, MultiShards& shards)
      : check_(check), descriptors_(descriptors), shards_(shards) {}
  QueryStarts(const QueryStarts&) = delete;
  QueryStarts& operator=(const QueryStarts&) = delete;

  // The loop's lookups, or none: libcurl then resolves every name itself.
  void use_lookups(NameLookups* lookups) { lookups_ = lookups; }

  // Moves the loop's queries on, a bounded number per call: those whose names are known start
  // their transfers, the others their lookups; then queries no loop has taken yet.
  void start_some(Clock::time_point now);
  // Queries this loop has taken and not ended, or that it may still take.
  bool has_queries() const {
    return !pending_.empty() || !looked_up_.empty() || check_.queries_left();
  }
  // Whether start_some() has something it could start now.
  bool can_start_now(Clock::time_point now) const;
  // Whether queries wait for descriptors that other loops hold: nothing here will free them.
  bool starved() const { return starved_; }

  // When on_time() is next due: a lookup's deadline, or the end of a pause.
  std::optional<Clock::time_point> next_deadline() const;
  void on_time(Clock::time_point now);

  // A transfer's end: its query's answer, its failure, or another try later.
  void on_ended(std::unique_ptr<CurlTransfer> transfer, CURLcode result);

 private:
  // A query whose names are being looked up, or have been and wait to start; it holds one
  // descriptor for its transfer's socket.
  struct LookedUp {
    QueryPlan plan;
    std::uint64_t ticket = 0;  // tells this query's lookups from those of an earlier try
    std::size_t open = 0;
    bool complete = true;                  // every name was found
    std::vector<std::string> addresses{};  // "host:port:address,..." for libcurl's cache
    std::optional<Clock::time_point> began{};
    Clock::time_point answered{};
  };
  struct Deadline {
    Clock::time_point at;
    std::size_t index;
    std::uint64_t ticket;
  };
  enum class Step { kNext, kStop };

  Step start_looked_up();
  Step start_next_pending();
  // Starts the transfer of query `index`, which holds `cost` descriptors already.
  Step start_transfer(std::size_t index, const QueryPlan& plan, std::chrono::milliseconds time_left,
                      const std::vector<std::string>& addresses, int cost);
  void begin_lookups(std::size_t index, QueryPlan plan);
  void lookup_started(std::size_t index, std::uint64_t ticket);
  void lookup_done(std::size_t index, std::uint64_t ticket, const LocalName& name,
                   std::vector<std::string> addresses);
  std::optional<std::size_t> next_pending();
  QueryPlan& plan_of(std::size_t index);
  void retry_later(std::size_t index);

  CheckState& check_;
  LoopDescriptors& descriptors_;
  MultiShards& shards_;
  NameLookups* lookups_ = nullptr;
  std::deque<std::size_t> pending_;  // taken from the check, no lookup begun
  std::optional<std::pair<std::size_t, QueryPlan>> front_plan_;  // of pending_.front()
  std::unordered_map<std::size_t, LookedUp> looked_up_;
  std::deque<std::size_t> ready_;   // looked up, in the order their lookups ended
  std::deque<Deadline> deadlines_;  // of the queries in looked_up_, earliest first
  std::uint64_t tickets_ = 0;
  std::unordered_map<std::size_t, int> shortage_attempts_;
  std::optional<Clock::time_point> paused_until_{};
  bool starved_ = false;
};

}  // namespace kestrilo
