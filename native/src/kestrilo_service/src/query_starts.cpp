#include "query_starts.hpp"

#include <algorithm>
#include <new>

namespace kestrilo {
namespace {

using std::chrono::milliseconds;

// Transfers started per turn of a loop. Starting one costs a connect() and some memory; a
// start of thousands at once would keep the loop from reading answers that have arrived, and
// the queries waiting on them would run into their time limits.
constexpr std::size_t kStartsPerTurn = 256;
// With nothing in flight anywhere and still no room, wait this long before trying again, and
// give up on a query after this many tries in a row.
constexpr milliseconds kShortageBackoff{50};
constexpr int kShortageAttempts = 200;

}  // namespace

void QueryStarts::start_some(Clock::time_point now) {
  if (paused_until_ && now < *paused_until_) return;
  paused_until_.reset();
  starved_ = false;
  for (std::size_t turn = 0; turn < kStartsPerTurn; ++turn) {
    const Step step = ready_.empty() ? start_next_pending() : start_looked_up();
    if (step == Step::kStop) return;
  }
}

bool QueryStarts::can_start_now(Clock::time_point now) const {
  if ((paused_until_ && now < *paused_until_) || starved_ || !descriptors_.any_free()) return false;
  return !ready_.empty() || !pending_.empty() || check_.queries_left();
}

std::optional<QueryStarts::Clock::time_point> QueryStarts::next_deadline() const {
  std::optional<Clock::time_point> next = paused_until_;
  if (!deadlines_.empty() && (!next || deadlines_.front().at < *next)) next = deadlines_.front().at;
  return next;
}

void QueryStarts::on_time(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.front().at <= now) {
    const Deadline due = deadlines_.front();
    deadlines_.pop_front();
    const auto found = looked_up_.find(due.index);
    if (found == looked_up_.end() || found->second.ticket != due.ticket ||
        found->second.open == 0) {
      continue;  // started, or waiting to start
    }
    // Its time ran out while its names were being looked up. An answer that comes later finds
    // no query.
    looked_up_.erase(found);
    descriptors_.give(1);
    check_.fail(due.index);
  }
}

std::optional<std::size_t> QueryStarts::next_pending() {
  if (pending_.empty()) {
    const auto index = check_.take_query();
    if (!index) return std::nullopt;
    pending_.push_back(*index);
  }
  return pending_.front();
}

QueryPlan& QueryStarts::plan_of(std::size_t index) {
  if (!front_plan_ || front_plan_->first != index) {
    front_plan_.emplace(index, plan_query(check_.queries[index], *check_.targets.of(index).target));
  }
  return front_plan_->second;
}

QueryStarts::Step QueryStarts::start_next_pending() {
  const auto next = next_pending();
  if (!next) return Step::kStop;
  const std::size_t index = *next;
  QueryPlan& plan = plan_of(index);
  const bool look_up = lookups_ != nullptr && !plan.names.empty();
  // A query to look up holds its transfer's socket from here on, the rest of what it needs
  // once its names are known.
  const int cost = look_up ? 1 : descriptor_cost(plan, false);
  if (!descriptors_.take(static_cast<std::size_t>(cost))) {
    starved_ = true;
    return Step::kStop;
  }
  pending_.pop_front();
  QueryPlan taken = std::move(plan);
  front_plan_.reset();
  if (look_up) {
    begin_lookups(index, std::move(taken));
    return Step::kNext;
  }
  return start_transfer(index, taken, check_.options.timeout, {}, cost);
}

QueryStarts::Step QueryStarts::start_looked_up() {
  const std::size_t index = ready_.front();
  const auto found = looked_up_.find(index);
  const int cost = descriptor_cost(found->second.plan, found->second.complete);
  if (cost > 1 && !descriptors_.take(static_cast<std::size_t>(cost - 1))) {
    starved_ = true;
    return Step::kStop;
  }
  ready_.pop_front();
  const LookedUp done = std::move(found->second);
  looked_up_.erase(found);
  // Its lookups took part of its time; waiting since for descriptors took none.
  const auto spent =
      std::chrono::duration_cast<milliseconds>(done.answered - done.began.value_or(done.answered));
  return start_transfer(index, done.plan, check_.options.timeout - spent, done.addresses, cost);
}

QueryStarts::Step QueryStarts::start_transfer(std::size_t index, const QueryPlan& plan,
                                              milliseconds time_left,
                                              const std::vector<std::string>& addresses, int cost) {
  const QueryTargets::Entry& target = check_.targets.of(index);
  TransferOutcome prepared = TransferOutcome::kFailed;
  if (time_left > milliseconds::zero() && !target.token_unsendable) {
    try {
      auto transfer = std::make_unique<CurlTransfer>(index, cost);
      prepared = transfer->prepare(plan, check_.options, time_left, target.headers, addresses);
      if (prepared == TransferOutcome::kAnswered && !shards_.start(transfer)) {
        prepared = TransferOutcome::kLocalShortage;
      }
    } catch (const std::bad_alloc&) {
      prepared = TransferOutcome::kLocalShortage;
    }
  }
  if (prepared == TransferOutcome::kAnswered) return Step::kNext;
  descriptors_.give(static_cast<std::size_t>(cost));
  if (prepared == TransferOutcome::kFailed) {
    check_.fail(index);
    return Step::kNext;
  }
  retry_later(index);  // with its names looked up afresh when its turn comes again
  return Step::kStop;
}

void QueryStarts::begin_lookups(std::size_t index, QueryPlan plan) {
  const std::uint64_t ticket = ++tickets_;
  LookedUp& entry = looked_up_[index];
  entry = LookedUp{.plan = std::move(plan), .ticket = ticket};
  entry.open = entry.plan.names.size();
  // The names are copied: a lookup may end, and its query start, before the next begins.
  const std::vector<LocalName> names = entry.plan.names;
  for (const LocalName& name : names) {
    lookups_->lookup(
        name.host, [this, index, ticket] { lookup_started(index, ticket); },
        [this, index, ticket, name](std::vector<std::string> addresses) {
          lookup_done(index, ticket, name, std::move(addresses));
        });
  }
}

void QueryStarts::lookup_started(std::size_t index, std::uint64_t ticket) {
  const auto found = looked_up_.find(index);
  if (found == looked_up_.end() || found->second.ticket != ticket || found->second.began) return;
  const auto now = Clock::now();
  found->second.began = now;
  deadlines_.push_back(Deadline{now + check_.options.timeout, index, ticket});
}

void QueryStarts::lookup_done(std::size_t index, std::uint64_t ticket, const LocalName& name,
                              std::vector<std::string> addresses) {
  const auto found = looked_up_.find(index);
  if (found == looked_up_.end() || found->second.ticket != ticket) return;  // ended already
  LookedUp& entry = found->second;
  if (addresses.empty()) {
    entry.complete = false;  // libcurl will look this one up itself
  } else {
    std::string line = name.host + ":" + std::to_string(name.port) + ":";
    for (std::size_t k = 0; k < addresses.size(); ++k) {
      line.append(k ? "," : "").append(addresses[k]);
    }
    entry.addresses.push_back(std::move(line));
  }
  if (--entry.open == 0) {
    entry.answered = Clock::now();
    ready_.push_back(index);
  }
}

// A query that found no room goes back to the front of the loop's queue, and the budget
// shrinks to what is running now, so the next start waits until one of those has ended. With
// nothing running anywhere the loop pauses a little instead, and gives up on the query after
// many tries.
void QueryStarts::retry_later(std::size_t index) {
  const auto queued = std::find(pending_.begin(), pending_.end(), index);
  if (shards_.running() == 0) {
    paused_until_ = Clock::now() + kShortageBackoff;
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

void QueryStarts::on_ended(std::unique_ptr<CurlTransfer> transfer, CURLcode result) {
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
}

}  // namespace kestrilo
