#include "accounts/account_service.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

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
// A deferred job starts no sooner than this after its request was answered: by then the answer
// has gone out, so the job's work, which differs between known and unknown addresses, does not
// compete with it for a processor on a busy machine. Jobs that waited in the queue longer start
// at once.
constexpr std::chrono::milliseconds kAfterAnswerDelay{10};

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
                               const AccountsConfig& config, LogSink log, Defer defer)
    : database_(database),
      clock_(clock),
      mailer_(mailer),
      config_(config),
      log_(std::move(log)),
      defer_(std::move(defer)),
      master_key_(master_key_of(config)),
      signer_(derive_key(master_key_, "access token")),
      code_key_(derive_key(master_key_, "one-time code")),
      limiter_(database, clock, derive_key(master_key_, "rate limit")),
      hasher_(config.password_cost) {}

// ---- helpers -------------------------------------------------------------------------

// The answer is the same whether the address has an account or not; so is the time it takes,
// since everything that depends on the address (its lookup, its codes, its mail, over SMTP
// perhaps) happens afterwards. A full queue refuses every address alike.
void AccountService::after_answer(std::string_view operation, std::function<void()> work) {
  const auto not_before = std::chrono::steady_clock::now() + kAfterAnswerDelay;
  const bool queued =
      defer_([this, operation = std::string(operation), work = std::move(work), not_before] {
        std::this_thread::sleep_until(not_before);
        nlohmann::json fields = {{"operation", operation}, {"ok", true}};
        try {
          work();
        } catch (const std::exception& error) {
          fields["ok"] = false;
          fields["error"] = error.what();
        }
        if (log_) log_("account_mail_done", fields);
      });
  if (!queued) throw AccountError(Refusal::busy, std::string(texts::busy), 1);
}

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

std::string AccountService::code_hash(const std::string& user_id, std::string_view purpose,
                                      std::string_view code) const {
  return hmac_sha256_hex(code_key_,
                         std::string(purpose) + "\n" + user_id + "\n" + std::string(code));
}

void AccountService::send_recovery_code(const UserRow& user, std::int64_t now) {
  const std::string code = random_digits(kCodeDigits);
  {
    auto c = database_.connect();
    store_.put_code(*c, user.id, std::string(kResetPurpose),
                    code_hash(user.id, kResetPurpose, code), now, now + config_.code_ttl);
  }
  const std::string product(build_settings::product_name);
  mailer_.send({user.email, "Your " + product + " recovery code",
                "Your password recovery code is " + code + ".\n\nIt expires in " +
                    minutes_text(config_.code_ttl) +
                    ". If you did not ask to reset your password, you can ignore this message; "
                    "your password stays as it is.\n"});
}

// One mail for the codes of an address's waiting sign-ups, each named by when it was made: a
// code sets the password chosen at its own sign-up, so the owner of the mailbox picks theirs.
void AccountService::send_signup_codes(const std::string& email,
                                       const std::vector<SignupCode>& codes) {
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
  mailer_.send({email, "Your " + product + " verification code", text});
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

  // Hashed before anything is known of the address, so that every answer takes the same time;
  // what depends on the address happens after the answer.
  after_answer("signup", [this, email, hash = hash_password(password), now = clock_.now()] {
    signup_mail_work(email, hash, now);
  });
}

void AccountService::signup_mail_work(const std::string& email, const std::string& hash,
                                      std::int64_t now) {
  std::optional<UserRow> user;
  bool created = false;
  SignupCode code{random_digits(kCodeDigits), now};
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
    }
    transaction.commit();
  }

  if (!user->verified_at) {
    if (log_) log_(created ? "account_created" : "signup_repeated", {{"user", user->id}});
    send_signup_codes(user->email, {code});
    return;
  }
  // The address already has an account: tell its owner, and answer as for a new one.
  const std::string product(build_settings::product_name);
  mailer_.send({user->email, "Your " + product + " account",
                "Someone tried to create a " + product +
                    " account with this address, which already has one.\n\nIf it was you, log "
                    "in instead, or use \"Forgot your password?\" on the log-in screen.\n"});
}

std::string AccountService::verify(std::string_view email_text, std::string_view code,
                                   std::string_view client) {
  const std::string email = require_email(email_text);
  limit("verify-client", config_.rate_limits.verify_client, client, texts::too_many_attempts);
  limit("verify-address", config_.rate_limits.verify_address, email, texts::too_many_attempts);
  if (!well_formed_code(code)) {
    throw AccountError(Refusal::invalid_input, std::string(texts::bad_verification_code));
  }

  const std::int64_t now = clock_.now();
  auto c = database_.connect();
  storage::Transaction transaction(*c);
  const std::optional<UserRow> user = store_.find_user_by_email(*c, email);
  if (!user || user->verified_at) {
    throw AccountError(Refusal::invalid_input, std::string(texts::bad_verification_code));
  }
  const SignupCheck check = store_.try_signup_code(
      *c, user->id, code_hash(user->id, kVerifyPurpose, code), now, config_.code_attempts);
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
  return sign_access(user->id, session, now, config_.verification_session_ttl);
}

TokenPair AccountService::signin(std::string_view email_text, std::string_view password,
                                 std::string_view client) {
  const std::string email = require_email(email_text);
  limit("signin-client", config_.rate_limits.signin_client, client, texts::too_many_attempts);
  limit("signin-address", config_.rate_limits.signin_address, email, texts::too_many_attempts);

  std::optional<UserRow> user;
  {
    auto c = database_.connect();
    user = store_.find_user_by_email(*c, email);
  }
  if (!verify_password(user ? user->password_hash : std::string(), password)) {
    throw AccountError(Refusal::unauthorized, std::string(texts::bad_credentials));
  }
  if (!user->verified_at) throw AccountError(Refusal::forbidden, std::string(texts::not_verified));

  const std::int64_t now = clock_.now();
  std::optional<std::string> rehashed;
  if (hasher_.needs_rehash(user->password_hash)) rehashed = hash_password(password);
  auto c = database_.connect();
  storage::Transaction transaction(*c);
  if (rehashed) store_.set_password(*c, user->id, *rehashed, user->password_changed_at);
  TokenPair pair = open_signin_session(*c, user->id, now);
  transaction.commit();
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
  after_answer("resend", [this, email, now = clock_.now()] { resend_mail_work(email, now); });
}

void AccountService::resend_mail_work(const std::string& email, std::int64_t now) {
  std::optional<UserRow> user;
  {
    auto c = database_.connect();
    user = store_.find_user_by_email(*c, email);
  }
  if (!user || user->verified_at) return;
  // Every waiting sign-up gets a new code; which password counts is the mailbox owner's choice.
  std::vector<SignupCode> codes;
  {
    auto c = database_.connect();
    storage::Transaction transaction(*c);
    for (const PendingSignupRow& signup : store_.pending_signups(*c, user->id, now)) {
      SignupCode code{random_digits(kCodeDigits), signup.created_at};
      store_.replace_pending_code(*c, signup.id, code_hash(user->id, kVerifyPurpose, code.code),
                                  now + config_.code_ttl);
      codes.push_back(std::move(code));
    }
    transaction.commit();
  }
  if (!codes.empty()) send_signup_codes(user->email, codes);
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
  after_answer("forgotpassword", [this, email, now = clock_.now()] {
    std::optional<UserRow> user;
    {
      auto c = database_.connect();
      user = store_.find_user_by_email(*c, email);
    }
    if (user) send_recovery_code(*user, now);
  });
}

void AccountService::reset_password(std::string_view email_text, std::string_view code,
                                    std::string_view next, std::string_view client) {
  const std::string email = require_email(email_text);
  check_new_password(next);
  limit("recovery-client", config_.rate_limits.recovery_client, client, texts::too_many_attempts);
  limit("recovery-address", config_.rate_limits.recovery_address, email, texts::too_many_attempts);
  if (!well_formed_code(code)) {
    throw AccountError(Refusal::invalid_input, std::string(texts::bad_recovery_code));
  }
  const std::string hash = hash_password(next);
  const std::int64_t now = clock_.now();
  auto c = database_.connect();
  storage::Transaction transaction(*c);
  const std::optional<UserRow> user = store_.find_user_by_email(*c, email);
  if (!user) throw AccountError(Refusal::invalid_input, std::string(texts::bad_recovery_code));
  const CodeCheck check =
      store_.try_code(*c, user->id, std::string(kResetPurpose),
                      code_hash(user->id, kResetPurpose, code), now, config_.code_attempts);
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
