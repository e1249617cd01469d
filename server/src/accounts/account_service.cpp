#include "accounts/account_service.hpp"

#include <algorithm>
#include <chrono>

#include "kestrilo/build_settings/build_settings.hpp"
#include "kestrilo/formats/rfc3339.hpp"

#include "accounts/email_address.hpp"
#include "storage/transaction.hpp"

namespace kestrilo::accounts {
namespace {

constexpr std::string_view kVerifyPurpose = "verify";
constexpr std::string_view kResetPurpose = "reset";
constexpr std::size_t kMinPasswordLength = 6;
constexpr std::size_t kMaxPasswordLength = 128;
constexpr std::size_t kMaxTokenLength = 2048;
constexpr int kCodeDigits = 6;
// A sign-up waits this long for its address to be proven; a resend gives it a new code within
// that time. Later, the address is signed up for again.
constexpr std::int64_t kSignupLifetime = 24 * 60 * 60;
// Sign-ups of one address waiting at once; a newer one pushes out the oldest. The mail limits
// let few through anyway, and each one more is one more code a guess may hit.
constexpr int kMaxPendingSignups = 5;
// A code in a mail that goes nowhere: as long as a real one.
constexpr std::string_view kStandInCode = "000000";

SecretKey master_key_of(const AccountsConfig& config) {
  ensure_sodium();
  if (config.token_key) return *config.token_key;
  return load_or_create_key_file(config.token_key_file);
}

// Characters as the page counts them roughly: code points of the UTF-8 text.
std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void check_new_password(std::string_view password) {
  const std::size_t length = character_count(password);
  if (length < kMinPasswordLength) {
    throw AccountError(Refusal::invalid_input, std::string(texts::password_too_short));
  }
  if (length > kMaxPasswordLength) {
    throw AccountError(Refusal::invalid_input, std::string(texts::password_too_long));
  }
}

std::string require_email(std::string_view text) {
  std::optional<std::string> email = normalize_email(text);
  if (!email) throw AccountError(Refusal::invalid_input, std::string(texts::invalid_email));
  return *email;
}

bool well_formed_code(std::string_view code) {
  return code.size() == kCodeDigits &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string minutes_text(std::int64_t seconds) {
  const std::int64_t minutes = std::max<std::int64_t>(1, seconds / 60);
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

// "2030-03-17 17:46 UTC", for the reader of a mail.
std::string mail_time(std::int64_t unix_time) {
  const std::string text = formats::format_rfc3339(
      std::chrono::system_clock::time_point(std::chrono::seconds(unix_time)));
  return text.substr(0, 10) + " " + text.substr(11, 5) + " UTC";
}

}  // namespace

std::optional<std::string> normalize_email(std::string_view text) {
  return normalized_email_address(text);
}

AccountService::AccountService(storage::Database& database, const Clock& clock, Mailer& mailer,
                               const AccountsConfig& config, LogSink log)
    : database_(database),
      clock_(clock),
      mailer_(mailer),
      config_(config),
      log_(std::move(log)),
      master_key_(master_key_of(config)),
      signer_(derive_key(master_key_, "access token")),
      code_key_(derive_key(master_key_, "one-time code")),
      limiter_(database, clock, derive_key(master_key_, "rate limit")),
      hasher_(config.password_cost) {}

// ---- helpers -------------------------------------------------------------------------

void AccountService::limit(std::string_view name, const RateRule& rule, std::string_view subject,
                           std::string_view text) {
  if (!config_.rate_limits_enabled) return;
  if (const std::int64_t wait = limiter_.hit(name, rule, subject); wait > 0) {
    throw AccountError(Refusal::rate_limited, std::string(text), wait);
  }
}

// Counted for every request that may mail an address, whether or not it has an account, so
// that the answers tell nothing about which addresses do.
void AccountService::limit_mail(const std::string& email) {
  limit("mail", config_.rate_limits.mail_address, email, texts::wait_for_code);
  limit("mail-day", config_.rate_limits.mail_address_daily, email, texts::wait_for_code);
}

// A request that failed sent no mail, and its retry should not have to wait as if it had.
void AccountService::take_back_mail(const std::string& email) noexcept {
  if (!config_.rate_limits_enabled) return;
  try {
    limiter_.take_back("mail", config_.rate_limits.mail_address, email);
    limiter_.take_back("mail-day", config_.rate_limits.mail_address_daily, email);
  } catch (const std::exception& error) {
    log_.warn("rate_limit_take_back_failed", {{"rule", "mail"}, {"error", error.what()}});
  }
}

// The work of a request that has passed the mail limits; when it fails, nothing was mailed.
void AccountService::mail_work(const std::string& email, const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    take_back_mail(email);
    throw;
  }
}

// Each attempt counts as a failure before its password or code is looked at, so that attempts
// side by side cannot slip past a limit; one that succeeds is taken back. A client that has
// failed too often at the address is refused, and so is everyone once the failures of all
// clients together reach the looser ceiling; the owner, trying from elsewhere, passes until then.
void AccountService::count_failure(const FailureRules& rules, const std::string& email,
                                   std::string_view client) {
  if (!config_.rate_limits_enabled) return;
  const std::string strict = std::string(rules.name) + "-address-client";
  const std::string per_client = email + "\n" + std::string(client);
  if (const std::int64_t wait = limiter_.hit(strict, rules.strict, per_client); wait > 0) {
    throw AccountError(Refusal::rate_limited, std::string(texts::too_many_attempts), wait);
  }
  const std::string ceiling = std::string(rules.name) + "-address";
  if (const std::int64_t wait = limiter_.hit(ceiling, rules.ceiling, email); wait > 0) {
    limiter_.take_back(strict, rules.strict, per_client);  // this attempt was not made
    throw AccountError(Refusal::rate_limited, std::string(texts::too_many_attempts), wait);
  }
}

void AccountService::forgive_failure(const FailureRules& rules, const std::string& email,
                                     std::string_view client) {
  if (!config_.rate_limits_enabled) return;
  try {
    limiter_.take_back(std::string(rules.name) + "-address-client", rules.strict,
                       email + "\n" + std::string(client));
    limiter_.take_back(std::string(rules.name) + "-address", rules.ceiling, email);
  } catch (const std::exception& error) {
    // The attempt succeeded all the same; it merely stays counted.
    log_.warn("rate_limit_take_back_failed", {{"rule", rules.name}, {"error", error.what()}});
  }
}

std::string AccountService::code_hash(const std::string& user_id, std::string_view purpose,
                                      std::string_view code) const {
  return hmac_sha256_hex(code_key_,
                         std::string(purpose) + "\n" + user_id + "\n" + std::string(code));
}

// How the attempts at a code know a client: a keyed hash, never its address.
std::string AccountService::attempt_client(std::string_view client) const {
  return hmac_sha256_hex(code_key_, "client\n" + std::string(client)).substr(0, 32);
}

CodeAttempts AccountService::code_attempts() const {
  return {config_.code_attempts, config_.code_attempts_overall};
}

MailMessage AccountService::recovery_message(const std::string& email,
                                             const std::string& code) const {
  const std::string product(build_settings::product_name);
  return {email, "Your " + product + " recovery code",
          "Your password recovery code is " + code + ".\n\nIt expires in " +
              minutes_text(config_.code_ttl) +
              ". If you did not ask to reset your password, you can ignore this message; "
              "your password stays as it is.\n"};
}

// One mail for the codes of an address's waiting sign-ups, each named by when it was made: a
// code sets the password chosen at its own sign-up, so the owner of the mailbox picks theirs.
MailMessage AccountService::signup_codes_message(const std::string& email,
                                                 const std::vector<SignupCode>& codes) const {
  const std::string product(build_settings::product_name);
  const std::string expiry = "It expires in " + minutes_text(config_.code_ttl) + ".";
  std::string text;
  if (codes.size() == 1) {
    text = "Your verification code is " + codes.front().code + ".\n\n" + expiry +
           " It confirms the sign-up made at " + mail_time(codes.front().created_at) +
           " with the password chosen then. If you did not create a " + product +
           " account, you can ignore this message.\n";
  } else {
    text =
        "More than one sign-up is waiting for this address. Each code below confirms only the "
        "sign-up made at the time beside it, with the password chosen then: use the code of "
        "the sign-up you made yourself.\n\n";
    for (const SignupCode& code : codes) {
      text += "  Sign-up at " + mail_time(code.created_at) + ": your verification code is " +
              code.code + "\n";
    }
    text += "\nEach expires in " + minutes_text(config_.code_ttl) +
            ". A sign-up you did not make was someone else's: never enter its code. If you "
            "made none of them, you can ignore this message.\n";
  }
  return {email, "Your " + product + " verification code", text};
}

MailMessage AccountService::taken_address_message(const std::string& email) const {
  const std::string product(build_settings::product_name);
  return {email, "Your " + product + " account",
          "Someone tried to create a " + product +
              " account with this address, which already has one.\n\nIf it was you, log "
              "in instead, or use \"Forgot your password?\" on the log-in screen.\n"};
}

// Called once the codes the mail carries are stored: a mail lost here is one the owner waits
// for in vain, until a resend mails new codes.
void AccountService::deliver(std::string_view operation, const MailMessage& message) {
  try {
    mailer_.send(message);
  } catch (const std::exception& error) {
    log_.error("account_mail_failed",
               {{"operation", operation},
                {"error", error.what()},
                {"effect", "the codes are stored; a resend mails new ones"}});
    throw;
  }
}

std::string AccountService::hash_password(std::string_view password) {
  return hasher_.hash(password);
}

bool AccountService::verify_password(const std::string& hash, std::string_view password) {
  if (hash.empty()) {
    hasher_.verify_dummy(password);
    return false;
  }
  return hasher_.verify(hash, password);
}

std::string AccountService::sign_access(const std::string& user_id, const SessionRow& session,
                                        std::int64_t now, std::int64_t ttl) const {
  return signer_.sign({user_id, session.id, now, std::min(now + ttl, session.expires_at)});
}

std::string AccountService::issue_refresh(storage::Connection& c, const SessionRow& session,
                                          std::int64_t now) {
  const std::string token = base64url_encode(random_bytes(32));
  store_.insert_refresh(
      c, {sha256_hex(token), session.id, now,
          std::min(now + config_.refresh_token_ttl, session.expires_at), std::nullopt});
  return token;
}

TokenPair AccountService::open_signin_session(storage::Connection& c, const std::string& user_id,
                                              std::int64_t now) {
  SessionRow session{random_id(), user_id, "signin", now, now + config_.session_ttl, std::nullopt};
  store_.insert_session(c, session);
  TokenPair pair;
  pair.refresh_token = issue_refresh(c, session, now);
  pair.access_token = sign_access(user_id, session, now, config_.access_token_ttl);
  pair.expires_in = std::min(config_.access_token_ttl, session.expires_at - now);
  return pair;
}

std::optional<AccessClaims> AccountService::authenticate(std::string_view access_token) {
  const std::optional<AccessClaims> claims = signer_.open(access_token);
  const std::int64_t now = clock_.now();
  if (!claims || claims->expires_at <= now) return std::nullopt;
  auto c = database_.connect();
  const std::optional<SessionRow> session = store_.find_session(*c, claims->session_id);
  if (!session || session->revoked_at || session->expires_at <= now ||
      session->user_id != claims->user_id) {
    return std::nullopt;
  }
  return claims;
}

AccessClaims AccountService::require_access(std::string_view access_token) {
  std::optional<AccessClaims> claims = authenticate(access_token);
  if (!claims) throw AccountError(Refusal::unauthorized, std::string(texts::unauthorized));
  return *claims;
}

// ---- operations ----------------------------------------------------------------------

void AccountService::signup(std::string_view email_text, std::string_view password,
                            std::string_view client) {
  const std::string email = require_email(email_text);
  check_new_password(password);
  limit("signup-client", config_.rate_limits.signup_client, client, texts::too_many_attempts);
  limit_mail(email);
  mail_work(email, [&] {
    const std::string hash = hash_password(password);
    const std::int64_t now = clock_.now();
    const SignupCode code{random_digits(kCodeDigits), now};
    std::optional<UserRow> user;
    bool created = false;
    {
      auto c = database_.connect();
      storage::Transaction transaction(*c);
      user = store_.find_user_by_email(*c, email);
      if (!user) {
        user = UserRow{random_id(), email, hash, now, std::nullopt, now};
        store_.insert_user(*c, *user);
        created = true;
      }
      if (!user->verified_at) {
        // The password waits with this sign-up's own code; the account's stays as it is until
        // one of the codes is entered.
        store_.insert_pending_signup(
            *c,
            {random_id(), user->id, hash, code_hash(user->id, kVerifyPurpose, code.code), now,
             now + config_.code_ttl, now + kSignupLifetime},
            kMaxPendingSignups);
      } else {
        store_.write_stand_in(*c, now);
      }
      transaction.commit();
    }
    if (!user->verified_at) {
      if (log_) log_(created ? "account_created" : "signup_repeated", {{"user", user->id}});
      deliver("signup", signup_codes_message(user->email, {code}));
    } else {
      // The address already has an account: tell its owner, and answer as for a new one.
      deliver("signup", taken_address_message(user->email));
    }
  });
}

std::string AccountService::verify(std::string_view email_text, std::string_view code,
                                   std::string_view client) {
  const std::string email = require_email(email_text);
  limit("verify-client", config_.rate_limits.verify_client, client, texts::too_many_attempts);
  const FailureRules rules{"verify", config_.rate_limits.verify_address_client,
                           config_.rate_limits.verify_address};
  count_failure(rules, email, client);
  if (!well_formed_code(code)) {
    throw AccountError(Refusal::invalid_input, std::string(texts::bad_verification_code));
  }

  const std::int64_t now = clock_.now();
  std::string access;
  {
    auto c = database_.connect();
    storage::Transaction transaction(*c);
    const std::optional<UserRow> user = store_.find_user_by_email(*c, email);
    if (!user || user->verified_at) {
      throw AccountError(Refusal::invalid_input, std::string(texts::bad_verification_code));
    }
    const SignupCheck check =
        store_.try_signup_code(*c, user->id, code_hash(user->id, kVerifyPurpose, code), now,
                               code_attempts(), attempt_client(client));
    if (check.result != CodeCheck::accepted) {
      transaction.commit();  // the attempt counts
      throw AccountError(Refusal::invalid_input, std::string(texts::bad_verification_code));
    }
    // The password of the sign-up whose code proved the mailbox.
    store_.set_password(*c, user->id, check.password_hash, now);
    store_.mark_verified(*c, user->id, now);
    SessionRow session{
        random_id(), user->id, "verification", now, now + config_.verification_session_ttl,
        std::nullopt};
    store_.insert_session(*c, session);
    transaction.commit();
    access = sign_access(user->id, session, now, config_.verification_session_ttl);
  }
  forgive_failure(rules, email, client);
  return access;
}

TokenPair AccountService::signin(std::string_view email_text, std::string_view password,
                                 std::string_view client) {
  const std::string email = require_email(email_text);
  limit("signin-client", config_.rate_limits.signin_client, client, texts::too_many_attempts);
  const FailureRules rules{"signin", config_.rate_limits.signin_address_client,
                           config_.rate_limits.signin_address};
  count_failure(rules, email, client);

  std::optional<UserRow> user;
  {
    auto c = database_.connect();
    user = store_.find_user_by_email(*c, email);
  }
  // An address that is not verified has no password yet: its sign-ups only wait with theirs.
  // It answers as an address without an account does, so that signing up with a password of
  // one's own and signing in with it tells nothing of whether someone else has the address.
  if (user && !user->verified_at) user.reset();
  if (!verify_password(user ? user->password_hash : std::string(), password)) {
    throw AccountError(Refusal::unauthorized, std::string(texts::bad_credentials));
  }

  const std::int64_t now = clock_.now();
  std::optional<std::string> rehashed;
  if (hasher_.needs_rehash(user->password_hash)) rehashed = hash_password(password);
  TokenPair pair;
  {
    auto c = database_.connect();
    storage::Transaction transaction(*c);
    // While the password was hashed, the account may have been deleted or given another
    // password; the password proved is then no longer its own.
    const std::optional<UserRow> current = store_.lock_user(*c, user->id);
    if (!current || current->password_hash != user->password_hash) {
      throw AccountError(Refusal::unauthorized, std::string(texts::bad_credentials));
    }
    if (rehashed) store_.set_password(*c, user->id, *rehashed, user->password_changed_at);
    pair = open_signin_session(*c, user->id, now);
    transaction.commit();
  }
  forgive_failure(rules, email, client);
  return pair;
}

TokenPair AccountService::refresh(std::string_view refresh_token) {
  const AccountError refused(Refusal::unauthorized, std::string(texts::bad_refresh_token));
  if (refresh_token.empty() || refresh_token.size() > kMaxTokenLength) throw refused;
  const std::string hash = sha256_hex(refresh_token);
  const std::int64_t now = clock_.now();

  auto c = database_.connect();
  storage::Transaction transaction(*c);
  const std::optional<RefreshRow> token = store_.find_refresh(*c, hash);
  if (!token) throw refused;
  const std::optional<SessionRow> session = store_.find_session(*c, token->session_id);
  if (!session || session->revoked_at || session->expires_at <= now) throw refused;
  // A token that was exchanged before is in two hands: end the whole family.
  if (token->rotated_at || !store_.mark_rotated(*c, hash, now)) {
    store_.revoke_session(*c, session->id, now, "refresh token reuse");
    transaction.commit();
    if (log_)
      log_("refresh_token_reused", {{"session", session->id}, {"effect", "session revoked"}});
    throw refused;
  }
  if (token->expires_at <= now) throw refused;

  TokenPair pair;
  pair.refresh_token = issue_refresh(*c, *session, now);
  pair.access_token = sign_access(session->user_id, *session, now, config_.access_token_ttl);
  pair.expires_in = std::min(config_.access_token_ttl, session->expires_at - now);
  transaction.commit();
  return pair;
}

void AccountService::logout(std::string_view access_token) {
  // The page logs out with whatever token it holds, which may have expired by then; a
  // correct signature is enough to end that session.
  const std::optional<AccessClaims> claims = signer_.open(access_token);
  if (!claims) throw AccountError(Refusal::unauthorized, std::string(texts::unauthorized));
  auto c = database_.connect();
  store_.revoke_session(*c, claims->session_id, clock_.now(), "logout");
}

UserRecord AccountService::user(std::string_view access_token) {
  const AccessClaims claims = require_access(access_token);
  auto c = database_.connect();
  const std::optional<UserRow> user = store_.find_user_by_id(*c, claims.user_id);
  if (!user) throw AccountError(Refusal::unauthorized, std::string(texts::unauthorized));
  return {user->id, user->email, user->created_at};
}

void AccountService::resend(std::string_view email_text, std::string_view client) {
  const std::string email = require_email(email_text);
  limit("recovery-client", config_.rate_limits.recovery_client, client, texts::too_many_attempts);
  limit_mail(email);
  mail_work(email, [&] {
    const std::int64_t now = clock_.now();
    std::optional<UserRow> user;
    // Every waiting sign-up gets a new code; which password counts is the mailbox owner's
    // choice.
    std::vector<SignupCode> codes;
    {
      auto c = database_.connect();
      storage::Transaction transaction(*c);
      user = store_.find_user_by_email(*c, email);
      if (user && !user->verified_at) {
        for (const PendingSignupRow& signup : store_.pending_signups(*c, user->id, now)) {
          SignupCode code{random_digits(kCodeDigits), signup.created_at};
          store_.replace_pending_code(*c, signup.id, code_hash(user->id, kVerifyPurpose, code.code),
                                      now + config_.code_ttl);
          codes.push_back(std::move(code));
        }
      }
      if (codes.empty()) store_.write_stand_in(*c, now);
      transaction.commit();
    }
    if (!codes.empty()) {
      deliver("resend", signup_codes_message(user->email, codes));
    } else {
      mailer_.rehearse(signup_codes_message(email, {{std::string(kStandInCode), now}}));
    }
  });
}

void AccountService::change_password(std::string_view access_token, std::string_view current,
                                     std::string_view next) {
  const AccessClaims claims = require_access(access_token);
  check_new_password(next);
  limit("password-change", config_.rate_limits.password_change_user, claims.user_id,
        texts::too_many_attempts);
  std::optional<UserRow> user;
  {
    auto c = database_.connect();
    user = store_.find_user_by_id(*c, claims.user_id);
  }
  if (!user) throw AccountError(Refusal::unauthorized, std::string(texts::unauthorized));
  if (!verify_password(user->password_hash, current)) {
    throw AccountError(Refusal::invalid_input, std::string(texts::wrong_current_password));
  }
  const std::string hash = hash_password(next);
  const std::int64_t now = clock_.now();
  auto c = database_.connect();
  storage::Transaction transaction(*c);
  store_.set_password(*c, user->id, hash, now);
  // Every other session ends; the one that changed the password goes on.
  store_.revoke_user_sessions(*c, user->id, claims.session_id, now, "password change");
  store_.delete_codes(*c, user->id, std::string(kResetPurpose));
  transaction.commit();
}

void AccountService::forgot_password(std::string_view email_text, std::string_view client) {
  const std::string email = require_email(email_text);
  limit("recovery-client", config_.rate_limits.recovery_client, client, texts::too_many_attempts);
  limit_mail(email);
  mail_work(email, [&] {
    const std::int64_t now = clock_.now();
    const std::string code = random_digits(kCodeDigits);
    std::optional<UserRow> user;
    {
      auto c = database_.connect();
      storage::Transaction transaction(*c);
      user = store_.find_user_by_email(*c, email);
      if (user) {
        store_.put_code(*c, user->id, std::string(kResetPurpose),
                        code_hash(user->id, kResetPurpose, code), now, now + config_.code_ttl);
      } else {
        store_.write_stand_in(*c, now);
      }
      transaction.commit();
    }
    if (user) {
      deliver("forgotpassword", recovery_message(user->email, code));
    } else {
      mailer_.rehearse(recovery_message(email, code));
    }
  });
}

void AccountService::reset_password(std::string_view email_text, std::string_view code,
                                    std::string_view next, std::string_view client) {
  const std::string email = require_email(email_text);
  check_new_password(next);
  limit("recovery-client", config_.rate_limits.recovery_client, client, texts::too_many_attempts);
  const FailureRules rules{"recovery", config_.rate_limits.recovery_address_client,
                           config_.rate_limits.recovery_address};
  count_failure(rules, email, client);
  if (!well_formed_code(code)) {
    throw AccountError(Refusal::invalid_input, std::string(texts::bad_recovery_code));
  }
  const std::string hash = hash_password(next);
  const std::int64_t now = clock_.now();
  {
    auto c = database_.connect();
    storage::Transaction transaction(*c);
    const std::optional<UserRow> user = store_.find_user_by_email(*c, email);
    if (!user) throw AccountError(Refusal::invalid_input, std::string(texts::bad_recovery_code));
    const CodeCheck check = store_.try_code(*c, user->id, std::string(kResetPurpose),
                                            code_hash(user->id, kResetPurpose, code), now,
                                            code_attempts(), attempt_client(client));
    if (check != CodeCheck::accepted) {
      transaction.commit();  // the attempt counts
      throw AccountError(Refusal::invalid_input, std::string(texts::bad_recovery_code));
    }
    store_.set_password(*c, user->id, hash, now);
    // The code came through the mailbox, which proves the address as well.
    store_.mark_verified(*c, user->id, now);
    store_.delete_pending_signups(*c, user->id);
    store_.revoke_user_sessions(*c, user->id, std::string(), now, "password reset");
    transaction.commit();
  }
  forgive_failure(rules, email, client);
}

void AccountService::delete_account(std::string_view access_token, std::string_view user_id) {
  const AccessClaims claims = require_access(access_token);
  if (user_id != claims.user_id) {
    throw AccountError(Refusal::forbidden, std::string(texts::not_own_account));
  }
  auto c = database_.connect();
  storage::Transaction transaction(*c);
  store_.delete_user(*c, claims.user_id);  // sessions, tokens and codes go with it
  transaction.commit();
  if (log_) log_("account_deleted", {{"user", claims.user_id}});
}

void AccountService::prune() {
  auto c = database_.connect();
  storage::Transaction transaction(*c);
  store_.prune(*c, clock_.now());
  transaction.commit();
}

}  // namespace kestrilo::accounts
