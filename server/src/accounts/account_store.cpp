/*
 * The statements behind AccountStore. Each method binds its values to one fixed SQL text through
 * SOCI, on the connection the caller holds, and turns nullable columns into std::optional.
 * One-time codes and pending sign-ups share the code_attempts table. It is keyed by code hash and
 * client, and counts each client's wrong guesses next to the row's own overall attempts column;
 * writing or using a code clears those counts. The try methods select only rows still usable by
 * the client and claim a match with a delete, whose affected-row count decides which of two
 * concurrent attempts wins; a miss is counted instead. prune deletes expired rows, and keeps
 * revoked sessions a day past their revocation.
 */
#include "accounts/account_store.hpp"

#include <algorithm>

#include <soci/soci.h>

#include "accounts/secrets.hpp"

namespace kestrilo::accounts {
namespace {

// The three user selects list the same columns in the same order, and select_user binds its
// targets in that order, so a change to one list must be made in all three and in select_user.
constexpr const char* kSelectUserByEmail =
    "SELECT id, email, password_hash, created_at, verified_at, password_changed_at "
    "FROM users WHERE email = :email";
constexpr const char* kSelectUserById =
    "SELECT id, email, password_hash, created_at, verified_at, password_changed_at "
    "FROM users WHERE id = :id";
// FOR SHARE is PostgreSQL syntax, so lock_user runs this text only on that backend and runs the
// plain select elsewhere.
constexpr const char* kLockUserById =
    "SELECT id, email, password_hash, created_at, verified_at, password_changed_at "
    "FROM users WHERE id = :id FOR SHARE";
constexpr const char* kInsertUser =
    "INSERT INTO users (id, email, password_hash, created_at, verified_at, password_changed_at) "
    "VALUES (:id, :email, :hash, :created, :verified, :changed)";
constexpr const char* kUpdatePassword =
    "UPDATE users SET password_hash = :hash, password_changed_at = :now WHERE id = :id";
// The IS NULL guard keeps the first verification time: a second call matches no row and changes
// nothing.
constexpr const char* kMarkVerified =
    "UPDATE users SET verified_at = :now WHERE id = :id AND verified_at IS NULL";
constexpr const char* kDeleteUser = "DELETE FROM users WHERE id = :id";

// ON CONFLICT makes one row per user and purpose, so writing a code overwrites the earlier one's
// hash and times and sets attempts back to 0; the earlier code stops matching.
constexpr const char* kUpsertCode =
    "INSERT INTO one_time_codes (user_id, purpose, code_hash, created_at, expires_at, attempts) "
    "VALUES (:user, :purpose, :hash, :now, :expires, 0) "
    "ON CONFLICT (user_id, purpose) DO UPDATE SET code_hash = excluded.code_hash, "
    "created_at = excluded.created_at, expires_at = excluded.expires_at, attempts = 0";
// The user's code for the purpose, when it is live and `client` has attempts left at it.
constexpr const char* kSelectUsableCode =
    "SELECT o.code_hash, o.expires_at FROM one_time_codes o "
    "LEFT JOIN code_attempts a ON a.code_hash = o.code_hash AND a.client = :client "
    "WHERE o.user_id = :user AND o.purpose = :purpose AND o.expires_at > :now "
    "AND o.attempts < :overall AND COALESCE(a.attempts, 0) < :per_client";
// Counts against the row whatever the guessed hash was, so every wrong attempt from any client
// adds one toward the overall limit.
constexpr const char* kCountCodeAttempt =
    "UPDATE one_time_codes SET attempts = attempts + 1 WHERE user_id = :user AND purpose = "
    ":purpose";
// Deletes only while the stored hash still equals the one matched, so a code replaced between the
// select and this delete removes nothing, and try_code answers none.
constexpr const char* kUseCode =
    "DELETE FROM one_time_codes WHERE user_id = :user AND purpose = :purpose AND code_hash = :hash";
// Example with overall 3: the third wrong guess raises attempts to 3, this delete removes the row,
// and the next try finds nothing and answers none.
constexpr const char* kDeleteSpentCode =
    "DELETE FROM one_time_codes WHERE user_id = :user AND purpose = :purpose "
    "AND (attempts >= :max OR expires_at <= :now)";
constexpr const char* kForgetAttempts = "DELETE FROM code_attempts WHERE code_hash = :code";
// The first wrong guess of a client inserts a count of 1 and later ones add one. expires_at is
// written only on insert, taking the code's expiry, so prune drops the counter with the code.
constexpr const char* kCountClientAttempt =
    "INSERT INTO code_attempts (code_hash, client, attempts, expires_at) "
    "VALUES (:code, :client, 1, :expires) "
    "ON CONFLICT (code_hash, client) DO UPDATE SET attempts = code_attempts.attempts + 1";
constexpr const char* kDeleteCodes =
    "DELETE FROM one_time_codes WHERE user_id = :user AND purpose = :purpose";

// Attempts start at 0. code_expires_at bounds the code and expires_at bounds the sign-up, which
// can outlive its code.
constexpr const char* kInsertPendingSignup =
    "INSERT INTO pending_signups (id, user_id, password_hash, code_hash, created_at, "
    "code_expires_at, attempts, expires_at) "
    "VALUES (:id, :user, :hash, :code, :created, :code_expires, 0, :expires)";
// Filtered on the sign-up's end, not its code's, so a sign-up whose code has expired is still
// listed. The id breaks ties between rows created in the same second.
constexpr const char* kSelectPendingSignups =
    "SELECT id, user_id, password_hash, code_hash, created_at, code_expires_at, expires_at "
    "FROM pending_signups WHERE user_id = :user AND expires_at > :now ORDER BY created_at, id";
// Newest first, so insert_pending_signup can keep the head of this list and delete the rest.
constexpr const char* kSelectPendingIds =
    "SELECT id FROM pending_signups WHERE user_id = :user ORDER BY created_at DESC, id DESC";
constexpr const char* kDeletePendingSignup = "DELETE FROM pending_signups WHERE id = :id";
// Sets attempts back to 0 as well, so the new code gets the full overall allowance.
constexpr const char* kReplacePendingCode =
    "UPDATE pending_signups SET code_hash = :code, code_expires_at = :code_expires, attempts = 0 "
    "WHERE id = :id";
// The user's sign-ups whose code is live and has attempts left for `client`, newest first.
constexpr const char* kSelectUsableSignups =
    "SELECT p.id, p.password_hash, p.code_hash, p.code_expires_at FROM pending_signups p "
    "LEFT JOIN code_attempts a ON a.code_hash = p.code_hash AND a.client = :client "
    "WHERE p.user_id = :user AND p.code_expires_at > :now AND p.expires_at > :now2 "
    "AND p.attempts < :overall AND COALESCE(a.attempts, 0) < :per_client "
    "ORDER BY p.created_at DESC, p.id DESC";
// One overall attempt on one sign-up. try_signup_code runs it once for each usable sign-up on a
// miss.
constexpr const char* kCountSignupAttempt =
    "UPDATE pending_signups SET attempts = attempts + 1 WHERE id = :id";
constexpr const char* kDeletePendingSignups = "DELETE FROM pending_signups WHERE user_id = :user";

constexpr const char* kInsertSession =
    "INSERT INTO sessions (id, user_id, kind, created_at, expires_at) "
    "VALUES (:id, :user, :kind, :created, :expires)";
constexpr const char* kSelectSession =
    "SELECT id, user_id, kind, created_at, expires_at, revoked_at FROM sessions WHERE id = :id";
// The IS NULL guard keeps the first revocation's time and reason; revoking again changes nothing.
constexpr const char* kRevokeSession =
    "UPDATE sessions SET revoked_at = :now, revoke_reason = :reason "
    "WHERE id = :id AND revoked_at IS NULL";
// Skips the session named by keep, so a caller can end the others while its own stays live.
constexpr const char* kRevokeUserSessions =
    "UPDATE sessions SET revoked_at = :now, revoke_reason = :reason "
    "WHERE user_id = :user AND id <> :keep AND revoked_at IS NULL";

constexpr const char* kInsertRefresh =
    "INSERT INTO refresh_tokens (token_hash, session_id, issued_at, expires_at) "
    "VALUES (:hash, :session, :issued, :expires)";
constexpr const char* kSelectRefresh =
    "SELECT token_hash, session_id, issued_at, expires_at, rotated_at "
    "FROM refresh_tokens WHERE token_hash = :hash";
// The IS NULL guard means that when two rotations of one token race, only the first sees a row
// affected.
constexpr const char* kMarkRotated =
    "UPDATE refresh_tokens SET rotated_at = :now WHERE token_hash = :hash AND rotated_at IS NULL";

constexpr const char* kPruneSessions = "DELETE FROM sessions WHERE expires_at <= :now";
// Example: with now 100000, cutoff is 100000 - 86400 = 13600, so sessions revoked at 13600 or
// earlier go.
constexpr const char* kPruneRevokedSessions =
    "DELETE FROM sessions WHERE revoked_at IS NOT NULL AND revoked_at <= :cutoff";
constexpr const char* kPruneCodes = "DELETE FROM one_time_codes WHERE expires_at <= :now";
constexpr const char* kPruneSignups = "DELETE FROM pending_signups WHERE expires_at <= :now";
constexpr const char* kPruneBuckets = "DELETE FROM rate_buckets WHERE expires_at <= :now";
constexpr const char* kPruneCodeAttempts = "DELETE FROM code_attempts WHERE expires_at <= :now";

// A row of the counters' table, which nothing refers to, under a name no rule uses.
constexpr const char* kInsertStandIn =
    "INSERT INTO rate_buckets (bucket, window_start, hits, expires_at) "
    "VALUES (:bucket, :now, 0, :expires)";
constexpr const char* kDeleteStandIn = "DELETE FROM rate_buckets WHERE bucket = :bucket";

// Revoked sessions stay a day so that a stolen token presented later still meets a record.
constexpr long long kRevokedSessionKeep = 24 * 60 * 60;

// When the indicator says NULL, the fetched number is ignored, so the 0 it was started with never
// shows as a time.
std::optional<std::int64_t> nullable(long long value, soci::indicator indicator) {
  if (indicator == soci::i_null) return std::nullopt;
  return value;
}

// got_data is false when no row matched, which answers none. The times are read into long long to
// match SOCI's bindings and then copied into the int64 fields. verified_ind starts as null and is
// overwritten by the fetch.
std::optional<UserRow> select_user(soci::session& sql, const char* query, const std::string& key) {
  UserRow user;
  long long created = 0, verified = 0, changed = 0;
  soci::indicator verified_ind = soci::i_null;
  sql << query, soci::into(user.id), soci::into(user.email), soci::into(user.password_hash),
      soci::into(created), soci::into(verified, verified_ind), soci::into(changed), soci::use(key);
  if (!sql.got_data()) return std::nullopt;
  user.created_at = created;
  user.verified_at = nullable(verified, verified_ind);
  user.password_changed_at = changed;
  return user;
}

// Meaningful only after the statement has been executed, as every caller here does first.
long long affected(soci::statement& statement) { return statement.get_affected_rows(); }

// A code written anew, or used, starts its attempts afresh.
void forget_attempts(AccountStore::Connection& c, const std::string& code_hash) {
  // Clears every client's count under this hash, whichever code or sign-up row it belongs to.
  c.sql() << kForgetAttempts, soci::use(code_hash, "code");
}

}  // namespace

std::optional<UserRow> AccountStore::find_user_by_email(Connection& c,
                                                        const std::string& email) const {
  return select_user(c.sql(), kSelectUserByEmail, email);
}

std::optional<UserRow> AccountStore::find_user_by_id(Connection& c, const std::string& id) const {
  return select_user(c.sql(), kSelectUserById, id);
}

// On other backends this is a plain select: the hold then lasts only as long as the transaction
// the caller opened.
std::optional<UserRow> AccountStore::lock_user(Connection& c, const std::string& id) const {
  return select_user(
      c.sql(), c.backend() == storage::Backend::postgresql ? kLockUserById : kSelectUserById, id);
}

// A missing verified_at is bound with a null indicator, so the 0 from value_or is never stored.
void AccountStore::insert_user(Connection& c, const UserRow& user) const {
  long long created = user.created_at, changed = user.password_changed_at;
  long long verified = user.verified_at.value_or(0);
  soci::indicator verified_ind = user.verified_at ? soci::i_ok : soci::i_null;
  c.sql() << kInsertUser, soci::use(user.id, "id"), soci::use(user.email, "email"),
      soci::use(user.password_hash, "hash"), soci::use(created, "created"),
      soci::use(verified, verified_ind, "verified"), soci::use(changed, "changed");
}

void AccountStore::set_password(Connection& c, const std::string& user_id, const std::string& hash,
                                std::int64_t now) const {
  long long at = now;
  c.sql() << kUpdatePassword, soci::use(hash, "hash"), soci::use(at, "now"),
      soci::use(user_id, "id");
}

void AccountStore::mark_verified(Connection& c, const std::string& user_id,
                                 std::int64_t now) const {
  long long at = now;
  c.sql() << kMarkVerified, soci::use(at, "now"), soci::use(user_id, "id");
}

// False when no row was deleted, for example when the user was already gone.
bool AccountStore::delete_user(Connection& c, const std::string& user_id) const {
  soci::statement statement = (c.sql().prepare << kDeleteUser, soci::use(user_id, "id"));
  statement.execute(true);
  return affected(statement) > 0;
}

// Clears counts kept under the new hash, so the new code starts with full per-client attempts.
void AccountStore::put_code(Connection& c, const std::string& user_id, const std::string& purpose,
                            const std::string& code_hash, std::int64_t now,
                            std::int64_t expires_at) const {
  long long at = now, expires = expires_at;
  c.sql() << kUpsertCode, soci::use(user_id, "user"), soci::use(purpose, "purpose"),
      soci::use(code_hash, "hash"), soci::use(at, "now"), soci::use(expires, "expires");
  forget_attempts(c, code_hash);
}

CodeCheck AccountStore::try_code(Connection& c, const std::string& user_id,
                                 const std::string& purpose, const std::string& code_hash,
                                 std::int64_t now, const CodeAttempts& limits,
                                 const std::string& client) const {
  // Copies into long long because these are the types bound to SOCI; the same copies serve the
  // later delete.
  long long at = now, overall = limits.overall, per_client = limits.per_client;
  std::string stored;
  long long expires = 0;
  // The select applies the limits itself. A code this client is out of attempts at, or one that is
  // expired or spent overall, returns no row, so stored and expires are read only when usable.
  c.sql() << kSelectUsableCode, soci::into(stored), soci::into(expires),
      soci::use(client, "client"), soci::use(user_id, "user"), soci::use(purpose, "purpose"),
      soci::use(at, "now"), soci::use(overall, "overall"), soci::use(per_client, "per_client");
  const bool usable = c.sql().got_data();
  // A usable code that matches is claimed by the delete below, and its per-client counts are
  // cleared.
  if (usable && stored == code_hash) {
    soci::statement use = (c.sql().prepare << kUseCode, soci::use(user_id, "user"),
                           soci::use(purpose, "purpose"), soci::use(code_hash, "hash"));
    use.execute(true);
    // None when an attempt beside this one used it first.
    if (affected(use) == 0) return CodeCheck::none;
    forget_attempts(c, code_hash);
    return CodeCheck::accepted;
  }
  // A wrong guess adds one to the row's overall attempts, and one to this client's count under the
  // stored hash, not under the guessed one.
  if (usable) {
    c.sql() << kCountCodeAttempt, soci::use(user_id, "user"), soci::use(purpose, "purpose");
    c.sql() << kCountClientAttempt, soci::use(stored, "code"), soci::use(client, "client"),
        soci::use(expires, "expires");
  }
  // Runs on every path except acceptance. Example with per_client 2 and overall 5: a client with 2
  // misses finds no usable row and gets none, but the row stays for other clients, because this
  // delete looks only at overall attempts and expiry.
  c.sql() << kDeleteSpentCode, soci::use(user_id, "user"), soci::use(purpose, "purpose"),
      soci::use(overall, "max"), soci::use(at, "now");
  return usable ? CodeCheck::wrong : CodeCheck::none;
}

void AccountStore::delete_codes(Connection& c, const std::string& user_id,
                                const std::string& purpose) const {
  c.sql() << kDeleteCodes, soci::use(user_id, "user"), soci::use(purpose, "purpose");
}

// A keep below 1 is treated as 1. Example: with keep 3 and five rows listed newest first, the rows
// at positions 3 and 4, the two oldest, are deleted.
void AccountStore::insert_pending_signup(Connection& c, const PendingSignupRow& signup,
                                         int keep) const {
  long long created = signup.created_at, code_expires = signup.code_expires_at,
            expires = signup.expires_at;
  c.sql() << kInsertPendingSignup, soci::use(signup.id, "id"), soci::use(signup.user_id, "user"),
      soci::use(signup.password_hash, "hash"), soci::use(signup.code_hash, "code"),
      soci::use(created, "created"), soci::use(code_expires, "code_expires"),
      soci::use(expires, "expires");
  forget_attempts(c, signup.code_hash);
  std::vector<std::string> ids;
  {
    // The rowset is read into ids inside its own scope, so its statement is finished before the
    // deletes run on the same session.
    soci::rowset<std::string> rows =
        (c.sql().prepare << kSelectPendingIds, soci::use(signup.user_id, "user"));
    ids.assign(rows.begin(), rows.end());
  }
  for (std::size_t i = static_cast<std::size_t>(std::max(keep, 1)); i < ids.size(); ++i) {
    c.sql() << kDeletePendingSignup, soci::use(ids[i], "id");
  }
}

// One buffer row is refilled by each fetch. The times are copied out of their long long targets
// before each push_back copies the row.
std::vector<PendingSignupRow> AccountStore::pending_signups(Connection& c,
                                                            const std::string& user_id,
                                                            std::int64_t now) const {
  long long at = now, created = 0, code_expires = 0, expires = 0;
  PendingSignupRow row;
  soci::statement select =
      (c.sql().prepare << kSelectPendingSignups, soci::into(row.id), soci::into(row.user_id),
       soci::into(row.password_hash), soci::into(row.code_hash), soci::into(created),
       soci::into(code_expires), soci::into(expires), soci::use(user_id, "user"),
       soci::use(at, "now"));
  select.execute();
  std::vector<PendingSignupRow> found;
  while (select.fetch()) {
    row.created_at = created;
    row.code_expires_at = code_expires;
    row.expires_at = expires;
    found.push_back(row);
  }
  return found;
}

// Clears counts kept under the new hash, so every client starts afresh on the new code.
void AccountStore::replace_pending_code(Connection& c, const std::string& id,
                                        const std::string& code_hash,
                                        std::int64_t code_expires_at) const {
  long long code_expires = code_expires_at;
  c.sql() << kReplacePendingCode, soci::use(code_hash, "code"),
      soci::use(code_expires, "code_expires"), soci::use(id, "id");
  forget_attempts(c, code_hash);
}

// Reads every usable sign-up first, because a guess is compared with all of them and a miss is
// charged to each one.
SignupCheck AccountStore::try_signup_code(Connection& c, const std::string& user_id,
                                          const std::string& code_hash, std::int64_t now,
                                          const CodeAttempts& limits,
                                          const std::string& client) const {
  struct Usable {
    std::string id, password_hash, code_hash;
    long long code_expires_at = 0;
  };
  std::vector<Usable> usable;
  {
    long long at = now, overall = limits.overall, per_client = limits.per_client;
    Usable row;
    soci::statement select =
        (c.sql().prepare << kSelectUsableSignups, soci::into(row.id), soci::into(row.password_hash),
         soci::into(row.code_hash), soci::into(row.code_expires_at), soci::use(client, "client"),
         soci::use(user_id, "user"), soci::use(at, "now"), soci::use(at, "now2"),
         soci::use(overall, "overall"), soci::use(per_client, "per_client"));
    select.execute();
    while (select.fetch()) usable.push_back(row);
  }
  // Nothing usable for this client, whether expired, spent overall or out of this client's
  // attempts, answers none, and no attempt is counted.
  if (usable.empty()) return {CodeCheck::none, {}};
  const auto match = std::find_if(usable.begin(), usable.end(),
                                  [&](const Usable& row) { return row.code_hash == code_hash; });
  // A miss counts against every usable sign-up. Example: two sign-ups at 0 attempts each go to 1
  // each, and the client's count under each code hash rises by one.
  if (match == usable.end()) {
    for (Usable& row : usable) {
      c.sql() << kCountSignupAttempt, soci::use(row.id, "id");
      c.sql() << kCountClientAttempt, soci::use(row.code_hash, "code"), soci::use(client, "client"),
          soci::use(row.code_expires_at, "expires");
    }
    return {CodeCheck::wrong, {}};
  }
  // Claimed by deleting it, so that of two verifications at once only one succeeds.
  soci::statement claim = (c.sql().prepare << kDeletePendingSignup, soci::use(match->id, "id"));
  claim.execute(true);
  // Another verification claimed this sign-up first, so this one answers none.
  if (affected(claim) == 0) return {CodeCheck::none, {}};
  // Clears the counts of every usable code, then deletes all of the user's sign-ups, including
  // ones this client could not use, so that no other code of the user still works.
  for (const Usable& row : usable) forget_attempts(c, row.code_hash);
  delete_pending_signups(c, user_id);
  return {CodeCheck::accepted, match->password_hash};
}

void AccountStore::delete_pending_signups(Connection& c, const std::string& user_id) const {
  c.sql() << kDeletePendingSignups, soci::use(user_id, "user");
}

void AccountStore::insert_session(Connection& c, const SessionRow& session) const {
  long long created = session.created_at, expires = session.expires_at;
  c.sql() << kInsertSession, soci::use(session.id, "id"), soci::use(session.user_id, "user"),
      soci::use(session.kind, "kind"), soci::use(created, "created"), soci::use(expires, "expires");
}

std::optional<SessionRow> AccountStore::find_session(Connection& c, const std::string& id) const {
  SessionRow session;
  long long created = 0, expires = 0, revoked = 0;
  soci::indicator revoked_ind = soci::i_null;
  c.sql() << kSelectSession, soci::into(session.id), soci::into(session.user_id),
      soci::into(session.kind), soci::into(created), soci::into(expires),
      soci::into(revoked, revoked_ind), soci::use(id, "id");
  if (!c.sql().got_data()) return std::nullopt;
  session.created_at = created;
  session.expires_at = expires;
  session.revoked_at = nullable(revoked, revoked_ind);
  return session;
}

// The reason is stored with the revocation only when the session was still live.
void AccountStore::revoke_session(Connection& c, const std::string& id, std::int64_t now,
                                  const std::string& reason) const {
  long long at = now;
  c.sql() << kRevokeSession, soci::use(at, "now"), soci::use(reason, "reason"), soci::use(id, "id");
}

// Leaves sessions that are already revoked untouched, so their first revocation time and reason
// stay.
void AccountStore::revoke_user_sessions(Connection& c, const std::string& user_id,
                                        const std::string& keep, std::int64_t now,
                                        const std::string& reason) const {
  long long at = now;
  c.sql() << kRevokeUserSessions, soci::use(at, "now"), soci::use(reason, "reason"),
      soci::use(user_id, "user"), soci::use(keep, "keep");
}

void AccountStore::insert_refresh(Connection& c, const RefreshRow& token) const {
  long long issued = token.issued_at, expires = token.expires_at;
  c.sql() << kInsertRefresh, soci::use(token.token_hash, "hash"),
      soci::use(token.session_id, "session"), soci::use(issued, "issued"),
      soci::use(expires, "expires");
}

std::optional<RefreshRow> AccountStore::find_refresh(Connection& c,
                                                     const std::string& token_hash) const {
  RefreshRow token;
  long long issued = 0, expires = 0, rotated = 0;
  soci::indicator rotated_ind = soci::i_null;
  c.sql() << kSelectRefresh, soci::into(token.token_hash), soci::into(token.session_id),
      soci::into(issued), soci::into(expires), soci::into(rotated, rotated_ind),
      soci::use(token_hash, "hash");
  if (!c.sql().got_data()) return std::nullopt;
  token.issued_at = issued;
  token.expires_at = expires;
  token.rotated_at = nullable(rotated, rotated_ind);
  return token;
}

// True only for the call whose update marked the token, which lets a concurrent second exchange
// see false.
bool AccountStore::mark_rotated(Connection& c, const std::string& token_hash,
                                std::int64_t now) const {
  long long at = now;
  soci::statement statement =
      (c.sql().prepare << kMarkRotated, soci::use(at, "now"), soci::use(token_hash, "hash"));
  statement.execute(true);
  return affected(statement) > 0;
}

// cutoff is the latest revocation time that is old enough to delete; each delete stands alone on
// the caller's connection.
void AccountStore::prune(Connection& c, std::int64_t now) const {
  long long at = now, cutoff = now - kRevokedSessionKeep;
  c.sql() << kPruneSessions, soci::use(at, "now");
  c.sql() << kPruneRevokedSessions, soci::use(cutoff, "cutoff");
  c.sql() << kPruneCodes, soci::use(at, "now");
  c.sql() << kPruneSignups, soci::use(at, "now");
  c.sql() << kPruneBuckets, soci::use(at, "now");
  c.sql() << kPruneCodeAttempts, soci::use(at, "now");
}

// The random id gives each call its own bucket, so the delete removes only this call's row. Its
// expiry one second later lets prune clear the row if it is ever left behind.
void AccountStore::write_stand_in(Connection& c, std::int64_t now) const {
  const std::string bucket = "stand-in:" + random_id();
  long long at = now, expires = now + 1;
  c.sql() << kInsertStandIn, soci::use(bucket, "bucket"), soci::use(at, "now"),
      soci::use(expires, "expires");
  c.sql() << kDeleteStandIn, soci::use(bucket, "bucket");
}

}  // namespace kestrilo::accounts
