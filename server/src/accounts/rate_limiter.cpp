/*
 * Counts hits per rule and subject in the rate_buckets table with a single upsert per hit, so the
 * count and the window's end come back from the same statement. bucket() turns a rule name and
 * subject into the row key, hit() adds one and reports the wait once the limit is passed, and
 * take_back() removes one from a window that is still running. Every call opens its own connection
 * from the database.
 */
#include "accounts/rate_limiter.hpp"

#include <string>

#include <soci/soci.h>

namespace kestrilo::accounts {
namespace {

// A window that has ended starts again at this hit.
constexpr const char* kCountHit =
    "INSERT INTO rate_buckets (bucket, window_start, hits, expires_at) "
    "VALUES (:bucket, :now, 1, :expires) "
    "ON CONFLICT (bucket) DO UPDATE SET "
    "hits = CASE WHEN rate_buckets.expires_at <= :now2 THEN 1 ELSE rate_buckets.hits + 1 END, "
    "window_start = CASE WHEN rate_buckets.expires_at <= :now3 THEN :now4 "
    "ELSE rate_buckets.window_start END, "
    "expires_at = CASE WHEN rate_buckets.expires_at <= :now5 THEN :expires2 "
    "ELSE rate_buckets.expires_at END "
    "RETURNING hits, expires_at";
// Only a window still running is decremented, and never below zero, so a take-back after the
// window has ended touches nothing.
constexpr const char* kTakeBack =
    "UPDATE rate_buckets SET hits = hits - 1 "
    "WHERE bucket = :bucket AND hits > 0 AND expires_at > :now";

}  // namespace

std::string RateLimiter::bucket(std::string_view name, std::string_view subject) const {
  // The rule name stays readable, but the subject appears only as the first 32 hex digits of an
  // HMAC over name and subject, so one subject under two rules lands in two rows.
  return std::string(name) + ":" +
         hmac_sha256_hex(key_, std::string(name) + "\n" + std::string(subject)).substr(0, 32);
}

std::int64_t RateLimiter::hit(std::string_view name, const RateRule& rule,
                              std::string_view subject) {
  // A limit or window of zero or less switches the rule off: nothing is written and the hit is
  // always allowed.
  if (rule.limit <= 0 || rule.window <= 0) return 0;
  const std::string key = bucket(name, subject);
  long long now = clock_.now();
  long long expires = now + rule.window;
  long long hits = 0, window_end = 0;
  auto connection = database_.connect();
  connection->sql() << kCountHit, soci::use(key, "bucket"), soci::use(now, "now"),
      soci::use(expires, "expires"), soci::use(now, "now2"), soci::use(now, "now3"),
      soci::use(now, "now4"), soci::use(now, "now5"), soci::use(expires, "expires2"),
      soci::into(hits), soci::into(window_end);
  // Example: with limit 10, the eleventh hit returns 11 > 10, and window_end 1060 at now 1000
  // answers 60; the fallback of 1 keeps a refusal from ever answering 0, which means allowed.
  if (hits <= rule.limit) return 0;
  return window_end > now ? window_end - now : 1;
}

void RateLimiter::take_back(std::string_view name, const RateRule& rule, std::string_view subject) {
  if (rule.limit <= 0 || rule.window <= 0) return;
  const std::string key = bucket(name, subject);
  long long now = clock_.now();
  auto connection = database_.connect();
  connection->sql() << kTakeBack, soci::use(key, "bucket"), soci::use(now, "now");
}

}  // namespace kestrilo::accounts
