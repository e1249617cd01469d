#pragma once

// What the event loops of one check share: the queries and their answers, the API bases and
// tokens read once, the cursor from which each loop takes its next query, and the process's
// descriptor budget. Private to the engine.

#include "kestrilo/checking/ip_info.hpp"
#include "query_plan.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrilo {

// The API bases and tokens of the queries, each read once: a check has one of each. Built
// before the loops start, read only by them.
class QueryTargets {
 public:
  struct Entry {
    std::string api_base;
    std::optional<std::string> token;
    std::unique_ptr<QueryTarget> target;
    curl_slist* headers = nullptr;  // the token's header, shared by every transfer
    bool token_unsendable = false;  // the token cannot be a header value: every query fails
  };

  explicit QueryTargets(const std::vector<IpQuery>& queries);
  ~QueryTargets();
  QueryTargets(const QueryTargets&) = delete;
  QueryTargets& operator=(const QueryTargets&) = delete;

  const Entry& of(std::size_t query) const { return *entries_[entry_of_[query]]; }

 private:
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<std::uint32_t> entry_of_;  // per query
};

class CheckState {
 public:
  CheckState(const std::vector<IpQuery>& queries, const QueryOptions& options,
             const IpAnswerSink& sink, std::size_t descriptor_budget)
      : queries(queries),
        options(options),
        targets(queries),
        sink_(sink),
        answered_(queries.size(), 0),
        free_descriptors_(static_cast<std::int64_t>(descriptor_budget)) {}

  const std::vector<IpQuery>& queries;
  const QueryOptions& options;
  const QueryTargets targets;

  // A query's end: its answer, or an error for a query that could not be sent.
  void answer(std::size_t query, IpInfo info) {
    answered_[query] = 1;  // each query is answered by the one loop that took it
    sink_(query, std::move(info));
  }
  void fail(std::size_t query) { answer(query, IpInfo{.error = true}); }
  // Once every loop has ended: an error for every query that no loop answered.
  void fail_unanswered() {
    for (std::size_t query = 0; query < answered_.size(); ++query) {
      if (!answered_[query]) fail(query);
    }
  }

  // The next query that no loop has taken yet.
  std::optional<std::size_t> take_query() {
    const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index < queries.size()) return index;
    return std::nullopt;
  }
  bool queries_left() const { return next_.load(std::memory_order_relaxed) < queries.size(); }

  // Takes `count` descriptors from the budget when it holds them, or when no transfer runs in
  // any loop (one start may then always try: the kernel has the last word).
  bool take_descriptors(std::size_t count) {
    const auto wanted = static_cast<std::int64_t>(count);
    std::int64_t free = free_descriptors_.load(std::memory_order_relaxed);
    while (free >= wanted || running.load(std::memory_order_relaxed) == 0) {
      if (free_descriptors_.compare_exchange_weak(free, free - wanted, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  // Takes them whatever the budget holds (what a loop needs to exist at all).
  void claim_descriptors(std::size_t count) {
    free_descriptors_.fetch_sub(static_cast<std::int64_t>(count), std::memory_order_relaxed);
  }
  void give_descriptors(std::size_t count) {
    free_descriptors_.fetch_add(static_cast<std::int64_t>(count), std::memory_order_relaxed);
  }
  bool descriptors_free() const { return free_descriptors_.load(std::memory_order_relaxed) > 0; }
  // This machine refused one more descriptor: the budget becomes what is in use now, and the
  // next start waits until a transfer ends.
  void budget_is_spent() {
    std::int64_t free = free_descriptors_.load(std::memory_order_relaxed);
    while (free > 0 &&
           !free_descriptors_.compare_exchange_weak(free, 0, std::memory_order_relaxed)) {
    }
  }

  std::atomic<std::size_t> running{0};  // transfers running in all loops

 private:
  const IpAnswerSink& sink_;
  std::vector<std::uint8_t> answered_;  // bytes, not bits: loops write them side by side
  std::atomic<std::size_t> next_{0};
  std::atomic<std::int64_t> free_descriptors_;
};

}  // namespace kestrilo
