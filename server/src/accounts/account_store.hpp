// The account tables: every statement the account code runs, with bound values only.
// Callers hold the connection and decide on the transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/database.hpp"

namespace kestrilo::accounts {

struct UserRow {
  std::string id;
  std::string email;
  std::string password_hash;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> verified_at;
  std::int64_t password_changed_at = 0;
};

struct SessionRow {
  std::string id;
  std::string user_id;
  std::string kind;  // "signin" or "verification"
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> revoked_at;
};

struct RefreshRow {
  std::string token_hash;
  std::string session_id;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> rotated_at;
};

enum class CodeCheck { accepted, wrong, none };

// One sign-up of an address that is not verified yet, with its own password and code.
struct PendingSignupRow {
  std::string id;
  std::string user_id;
  std::string password_hash;
  std::string code_hash;
  std::int64_t created_at = 0;
  std::int64_t code_expires_at = 0;
  std::int64_t expires_at = 0;  // the sign-up's own end, after which no resend revives it
};

// How many wrong guesses a code takes before it stops working: for one client, and from every
// client together.
struct CodeAttempts {
  int per_client = 0;
  int overall = 0;
};

struct SignupCheck {
  CodeCheck result = CodeCheck::none;
  std::string password_hash;  // the matched sign-up's, when accepted
};

class AccountStore {
 public:
  using Connection = storage::Connection;

  std::optional<UserRow> find_user_by_email(Connection& c, const std::string& email) const;
  std::optional<UserRow> find_user_by_id(Connection& c, const std::string& id) const;
  // The user, held against deletion and change until the transaction ends (SQLite's write
  // transaction holds the whole file already); none when it is gone.
  std::optional<UserRow> lock_user(Connection& c, const std::string& id) const;
  void insert_user(Connection& c, const UserRow& user) const;
  void set_password(Connection& c, const std::string& user_id, const std::string& hash,
                    std::int64_t now) const;
  void mark_verified(Connection& c, const std::string& user_id, std::int64_t now) const;
  bool delete_user(Connection& c, const std::string& user_id) const;

  // Replaces the user's live code for `purpose`.
  void put_code(Connection& c, const std::string& user_id, const std::string& purpose,
                const std::string& code_hash, std::int64_t now, std::int64_t expires_at) const;
  // Counts one attempt of `client` (a keyed hash): a correct code is used up; a code that this
  // client is out of attempts at answers none to it, and one out of attempts overall is gone.
  CodeCheck try_code(Connection& c, const std::string& user_id, const std::string& purpose,
                     const std::string& code_hash, std::int64_t now, const CodeAttempts& limits,
                     const std::string& client) const;
  void delete_codes(Connection& c, const std::string& user_id, const std::string& purpose) const;

  // Adds a sign-up and keeps only the newest `keep` of the user's.
  void insert_pending_signup(Connection& c, const PendingSignupRow& signup, int keep) const;
  // The user's sign-ups that have not ended, oldest first.
  std::vector<PendingSignupRow> pending_signups(Connection& c, const std::string& user_id,
                                                std::int64_t now) const;
  // A new code for a sign-up, with its attempts counted afresh.
  void replace_pending_code(Connection& c, const std::string& id, const std::string& code_hash,
                            std::int64_t code_expires_at) const;
  // Counts one attempt of `client` on every sign-up of the user whose code is live and has
  // attempts left for it. A code that matches one of them is accepted with that sign-up's
  // password hash, and every sign-up of the user is used up, so that the codes of the others no
  // longer work.
  SignupCheck try_signup_code(Connection& c, const std::string& user_id,
                              const std::string& code_hash, std::int64_t now,
                              const CodeAttempts& limits, const std::string& client) const;
  void delete_pending_signups(Connection& c, const std::string& user_id) const;

  void insert_session(Connection& c, const SessionRow& session) const;
  std::optional<SessionRow> find_session(Connection& c, const std::string& id) const;
  void revoke_session(Connection& c, const std::string& id, std::int64_t now,
                      const std::string& reason) const;
  // Every live session of the user except `keep` (which may be empty).
  void revoke_user_sessions(Connection& c, const std::string& user_id, const std::string& keep,
                            std::int64_t now, const std::string& reason) const;

  void insert_refresh(Connection& c, const RefreshRow& token) const;
  std::optional<RefreshRow> find_refresh(Connection& c, const std::string& token_hash) const;
  // Marks a token as exchanged; false when it already was (a concurrent rotation).
  bool mark_rotated(Connection& c, const std::string& token_hash, std::int64_t now) const;

  // Writes a row and removes it again: a transaction with nothing to store that must take as
  // long to commit as one that stores a code.
  void write_stand_in(Connection& c, std::int64_t now) const;

  // Removes what can no longer be used: ended sessions (with their tokens), expired codes and
  // sign-ups with the attempts at them, and counters.
  void prune(Connection& c, std::int64_t now) const;
};

}  // namespace kestrilo::accounts
