// The account operations: sign-up with an e-mailed code, sign-in, token refresh with
// rotation and reuse detection, log-out, password change and recovery, deletion, and the
// access-token check that other endpoints use. Every operation blocks on the database, and
// sign-up, sign-in, password change and reset on Argon2id as well: callers run them on threads
// kept for such work (the service's lanes), which also bound how many hash at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/access_token.hpp"
#include "accounts/account_store.hpp"
#include "accounts/accounts_config.hpp"
#include "accounts/clock.hpp"
#include "accounts/log_sink.hpp"
#include "accounts/mailer.hpp"
#include "accounts/password_hasher.hpp"
#include "accounts/rate_limiter.hpp"
#include "storage/database.hpp"

namespace kestrilo::accounts {

// Why an operation was refused; the HTTP layer maps each kind to one status.
enum class Refusal { invalid_input, unauthorized, forbidden, rate_limited, busy };

class AccountError : public std::runtime_error {
 public:
  AccountError(Refusal kind, const std::string& text, std::int64_t retry_after = 0)
      : std::runtime_error(text), kind_(kind), retry_after_(retry_after) {}
  Refusal kind() const { return kind_; }
  std::int64_t retry_after() const { return retry_after_; }

 private:
  Refusal kind_;
  std::int64_t retry_after_;
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;  // seconds the access token lives
};

struct UserRecord {
  std::string id;
  std::string email;
  std::int64_t created_at = 0;
};

// Texts of the answers, as the page shows them.
namespace texts {
inline constexpr std::string_view invalid_email = "Enter a valid email";
inline constexpr std::string_view password_too_short = "Password must be at least 6 characters";
inline constexpr std::string_view password_too_long = "Password must be at most 128 characters";
inline constexpr std::string_view bad_credentials = "Invalid email or password";
inline constexpr std::string_view bad_verification_code = "Invalid or expired verification code";
inline constexpr std::string_view bad_recovery_code = "Invalid or expired recovery code";
inline constexpr std::string_view bad_refresh_token = "Invalid or expired refresh token";
inline constexpr std::string_view unauthorized = "Unauthorized";
inline constexpr std::string_view wrong_current_password = "Current password is incorrect";
inline constexpr std::string_view not_own_account = "You can only delete your own account";
inline constexpr std::string_view too_many_attempts = "Too many attempts, please try again later";
inline constexpr std::string_view wait_for_code = "Please wait before requesting another code";
inline constexpr std::string_view busy = "The service is busy, please try again in a moment";
}  // namespace texts

class AccountService {
 public:
  AccountService(storage::Database& database, const Clock& clock, Mailer& mailer,
                 const AccountsConfig& config, LogSink log);

  // Each throws AccountError when it refuses; database and mail faults pass as other
  // exceptions. `client` is who the request came from, as the per-client rules count it.
  //
  // Sign-up, resend and recovery have stored what their answer promises (the sign-up, the
  // codes) and written its mail when they return. They do the same work whatever the address,
  // so that neither the answer nor its time tells whether it has an account. A mail that cannot
  // be written once its codes are stored is logged at error level and throws; a resend mails
  // new codes.
  void signup(std::string_view email, std::string_view password, std::string_view client);
  std::string verify(std::string_view email, std::string_view code, std::string_view client);
  TokenPair signin(std::string_view email, std::string_view password, std::string_view client);
  TokenPair refresh(std::string_view refresh_token);
  void logout(std::string_view access_token);
  UserRecord user(std::string_view access_token);
  void resend(std::string_view email, std::string_view client);
  void change_password(std::string_view access_token, std::string_view current,
                       std::string_view next);
  void forgot_password(std::string_view email, std::string_view client);
  void reset_password(std::string_view email, std::string_view code, std::string_view next,
                      std::string_view client);
  void delete_account(std::string_view access_token, std::string_view user_id);

  // The claims of an access token that is correctly signed, unexpired and whose session is
  // live; none otherwise.
  std::optional<AccessClaims> authenticate(std::string_view access_token);

  // Deletes ended sessions, expired codes and counters.
  void prune();

 private:
  // The rules on the failures at one address's password or code: `strict` for each client,
  // `ceiling` for all clients together.
  struct FailureRules {
    std::string_view name;
    const RateRule& strict;
    const RateRule& ceiling;
  };
  struct SignupCode {
    std::string code;
    std::int64_t created_at = 0;  // when its sign-up was made
  };

  AccessClaims require_access(std::string_view access_token);
  void limit(std::string_view name, const RateRule& rule, std::string_view subject,
             std::string_view text);
  void limit_mail(const std::string& email);
  void take_back_mail(const std::string& email) noexcept;
  void count_failure(const FailureRules& rules, const std::string& email, std::string_view client);
  void forgive_failure(const FailureRules& rules, const std::string& email,
                       std::string_view client);
  void mail_work(const std::string& email, const std::function<void()>& work);
  std::string code_hash(const std::string& user_id, std::string_view purpose,
                        std::string_view code) const;
  std::string attempt_client(std::string_view client) const;
  CodeAttempts code_attempts() const;
  MailMessage recovery_message(const std::string& email, const std::string& code) const;
  MailMessage signup_codes_message(const std::string& email,
                                   const std::vector<SignupCode>& codes) const;
  MailMessage taken_address_message(const std::string& email) const;
  void deliver(std::string_view operation, const MailMessage& message);
  std::string hash_password(std::string_view password);
  bool verify_password(const std::string& hash, std::string_view password);
  TokenPair open_signin_session(storage::Connection& c, const std::string& user_id,
                                std::int64_t now);
  std::string issue_refresh(storage::Connection& c, const SessionRow& session, std::int64_t now);
  std::string sign_access(const std::string& user_id, const SessionRow& session, std::int64_t now,
                          std::int64_t ttl) const;

  storage::Database& database_;
  const Clock& clock_;
  Mailer& mailer_;
  AccountsConfig config_;
  LogSink log_;
  SecretKey master_key_;
  AccessTokenSigner signer_;
  SecretKey code_key_;
  RateLimiter limiter_;
  PasswordHasher hasher_;
  AccountStore store_;
};

// Trims blanks and lower-cases; answers none when the text is no valid e-mail address.
std::optional<std::string> normalize_email(std::string_view text);

}  // namespace kestrilo::accounts
