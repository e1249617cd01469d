// Settings of the account service, with the defaults a local start uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "accounts/mailer.hpp"
#include "accounts/password_hasher.hpp"
#include "accounts/rate_limiter.hpp"
#include "accounts/secrets.hpp"
#include "storage/database.hpp"

namespace kestrilo::accounts {

// A client is its address, or for IPv6 the network of `ipv6_client_prefix` bits around it, since
// one host commonly holds a whole /64. The rules on a client count every request; the rules on
// an address's password or code count failures only, strictly for each client and loosely for
// all together, so that strangers failing at an address cannot keep its owner out.
struct RateLimits {
  RateRule signin_address_client{10, 15 * 60};
  RateRule signin_address{50, 15 * 60};
  RateRule signin_client{30, 5 * 60};
  RateRule signup_client{10, 60 * 60};
  RateRule verify_address_client{10, 15 * 60};
  RateRule verify_address{30, 15 * 60};
  RateRule verify_client{30, 15 * 60};
  RateRule recovery_address_client{10, 60 * 60};
  RateRule recovery_address{30, 60 * 60};
  RateRule recovery_client{30, 15 * 60};
  RateRule password_change_user{10, 15 * 60};
  // Every request that may send a code to an address: sign-up, resend and recovery.
  RateRule mail_address{1, 60};
  RateRule mail_address_daily{20, 24 * 60 * 60};
  unsigned ipv6_client_prefix = 64;
};

struct AccountsConfig {
  std::optional<SecretKey> token_key;    // else read from or created in token_key_file
  std::filesystem::path token_key_file;  // default: <data>/keys/token.key
  std::int64_t access_token_ttl = 15 * 60;
  std::int64_t refresh_token_ttl = 30 * 24 * 60 * 60;  // a refresh token unused this long ends
  std::int64_t session_ttl = 90 * 24 * 60 * 60;        // no session outlives this
  // A session opened by verification holds no refresh token: its one access token lasts this.
  std::int64_t verification_session_ttl = 7 * 24 * 60 * 60;
  std::int64_t code_ttl = 15 * 60;
  int code_attempts = 5;           // wrong guesses at one code from one client
  int code_attempts_overall = 20;  // from every client together
  PasswordCost password_cost = PasswordCost::interactive();
  bool rate_limits_enabled = true;
  RateLimits rate_limits;
  std::optional<std::filesystem::path> clock_file;  // tests only: Unix seconds in a file

  std::string mail_from = "Kestrilo <no-reply@kestrilo.example>";
  std::filesystem::path outbox;  // default: <data>/outbox
  std::optional<SmtpConfig> smtp;
};

// Reads the "accounts" section of the service configuration over the defaults; paths that
// are not absolute are taken relative to the data folder.
AccountsConfig accounts_config_from_json(const nlohmann::json& section,
                                         const std::filesystem::path& data_dir);

// Reads the "database" section: {"backend": "sqlite" | "postgresql", "sqliteFile",
// "postgresql" (a libpq connection string), "poolSize"}. A PostgreSQL connection that the
// server ends is replaced by a new one; a request that meets it, or that comes while the
// server is down, is answered 503 with "Retry-After". A "connect_timeout" in the connection
// string bounds how long a request waits for an unreachable server.
storage::DatabaseConfig database_config_from_json(const nlohmann::json& section,
                                                  const std::filesystem::path& data_dir);

}  // namespace kestrilo::accounts
