/*
 * Gives each distinct pair of API base and token one Entry, holding its QueryTarget and its token
 * header list, and records which Entry each query uses. Queries that share a pair share the Entry,
 * so each header list is built once and freed once.
 */
#include "check_state.hpp"

#include "curl_transfer.hpp"

namespace kestrilo {

QueryTargets::QueryTargets(const std::vector<IpQuery>& queries) {
  entry_of_.reserve(queries.size());
  const auto same = [](const Entry& entry, const IpQuery& query) {
    return entry.api_base == query.api_base && entry.token.has_value() == query.token.has_value() &&
           (!entry.token || *entry.token == *query.token);
  };
  // `last` is the previous query's entry: a run of queries with the same pair skips the search.
  // For A, A, B, A: 0, 0 without a search, then 1 and 0 after searches.
  std::uint32_t last = 0;
  for (const IpQuery& query : queries) {
    if (entries_.empty() || !same(*entries_[last], query)) {
      last = 0;
      while (last < entries_.size() && !same(*entries_[last], query)) ++last;
      if (last == entries_.size()) {
        auto entry = std::make_unique<Entry>();
        entry->api_base = std::string(query.api_base);
        if (query.token) entry->token = std::string(*query.token);
        // The target refers to the Entry's own copy of the base. Entries sit behind unique_ptr, so
        // that copy stays put as `entries_` grows.
        entry->target = std::make_unique<QueryTarget>(entry->api_base);
        entry->headers = token_headers(entry->token, *entry->target, entry->token_unsendable);
        entries_.push_back(std::move(entry));
      }
    }
    entry_of_.push_back(last);
  }
}

QueryTargets::~QueryTargets() {
  for (const auto& entry : entries_) {
    if (entry->headers) curl_slist_free_all(entry->headers);
  }
}

}  // namespace kestrilo
