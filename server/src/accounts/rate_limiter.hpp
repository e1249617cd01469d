// Fixed-window request counters kept in the database, so that every service process sharing
// it counts together. Subjects (addresses, client addresses) are stored only as keyed hashes.
#pragma once

#include <cstdint>
#include <string_view>

#include "accounts/clock.hpp"
#include "accounts/secrets.hpp"
#include "storage/database.hpp"

namespace kestrilo::accounts {

struct RateRule {
  int limit = 0;            // hits allowed per window; 0 switches the rule off
  std::int64_t window = 0;  // seconds
};

class RateLimiter {
 public:
  RateLimiter(storage::Database& database, const Clock& clock, const SecretKey& key)
      : database_(database), clock_(clock), key_(key) {}

  // Counts one hit of `subject` under the rule `name`. Answers 0 when the hit is within the
  // limit, else the seconds until the window ends.
  std::int64_t hit(std::string_view name, const RateRule& rule, std::string_view subject);
  // Takes back one hit of `subject` under `name` in the window that is running: an attempt
  // counted up front that turned out not to be one the rule counts.
  void take_back(std::string_view name, const RateRule& rule, std::string_view subject);

 private:
  std::string bucket(std::string_view name, std::string_view subject) const;

  storage::Database& database_;
  const Clock& clock_;
  SecretKey key_;
};

}  // namespace kestrilo::accounts
