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

}  // namespace

std::int64_t RateLimiter::hit(std::string_view name, const RateRule& rule,
                              std::string_view subject) {
  if (rule.limit <= 0 || rule.window <= 0) return 0;
  std::string bucket =
      std::string(name) + ":" +
      hmac_sha256_hex(key_, std::string(name) + "\n" + std::string(subject)).substr(0, 32);
  long long now = clock_.now();
  long long expires = now + rule.window;
  long long hits = 0, window_end = 0;
  auto connection = database_.connect();
  connection->sql() << kCountHit, soci::use(bucket, "bucket"), soci::use(now, "now"),
      soci::use(expires, "expires"), soci::use(now, "now2"), soci::use(now, "now3"),
      soci::use(now, "now4"), soci::use(now, "now5"), soci::use(expires, "expires2"),
      soci::into(hits), soci::into(window_end);
  if (hits <= rule.limit) return 0;
  return window_end > now ? window_end - now : 1;
}

}  // namespace kestrilo::accounts
