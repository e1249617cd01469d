// The storage layer and the account tables against SQLite and a real PostgreSQL cluster.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sqlite3.h>

#include "accounts/account_store.hpp"
#include "accounts/rate_limiter.hpp"
#include "kestrilo/test_support/temp_folder.hpp"
#include "storage/database.hpp"
#include "storage/migrations.hpp"
#include "storage/testing/postgres_cluster.hpp"
#include "storage/transaction.hpp"

namespace kestrilo {
namespace {

using accounts::AccountStore;
using accounts::CodeCheck;
using storage::Backend;
using storage::Database;
using storage::DatabaseConfig;

// Time only moves when a test changes now_, so expiries and rate windows land on exact values.
class ManualClock final : public accounts::Clock {
 public:
  std::int64_t now() const override { return now_; }
  // A fixed starting value; tests add to it to step past expiries and windows.
  std::int64_t now_ = 1'800'000'000;
};

// Every PostgreSQL test shares one cluster for the whole program; each keeps apart by creating its
// own database.
storage::testing::PostgresCluster& cluster() { return storage::testing::PostgresCluster::shared(); }

// Each test runs once per backend, through the instantiation at the end of this file.
class StorageTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    config_.backend = GetParam();
    config_.pool_size = 4;
    if (GetParam() == Backend::sqlite) {
      // Each SQLite test gets a fresh folder and so a fresh file; the blanks in the path make
      // opening cope with spaces in the file name.
      folder_.emplace("kestrilo-storage");
      config_.sqlite_file = *folder_ / "a folder with blanks" / "test.sqlite3";
    } else {
      // counter_ grows for every test of both backends, so each name is new in the shared cluster.
      config_.postgresql = cluster().create_database("t" + std::to_string(::getpid()) + "_" +
                                                     std::to_string(++counter_));
    }
  }

  // Opening also applies the migrations, as the first test checks; each call gives a new Database
  // over the same storage.
  std::unique_ptr<Database> open() { return Database::open(config_); }

  // Runs a query that yields one number, such as SELECT COUNT(*), on its own connection from db.
  long long count(Database& db, const std::string& query) {
    auto c = db.connect();
    long long n = -1;
    c->sql() << query, soci::into(n);
    return n;
  }

  accounts::UserRow user(const std::string& id, const std::string& email) {
    // A verified user: created, password-changed and verified times are all the clock's now.
    return {id, email, "hash", clock_.now(), clock_.now(), clock_.now()};
  }
  // A user whose address is not verified yet.
  accounts::UserRow waiting_user(const std::string& id, const std::string& email) {
    accounts::UserRow row = user(id, email);
    row.verified_at.reset();
    return row;
  }

  DatabaseConfig config_;
  // Empty for PostgreSQL.
  std::optional<test::TempFolder> folder_;  // the SQLite file's, for that backend
  ManualClock clock_;
  AccountStore store_;
  // Shared by every StorageTest instance, so database names never repeat within one run.
  static inline std::atomic<int> counter_{0};
};

TEST_P(StorageTest, MigrationsRunOnceAndRecordTheirVersion) {
  auto db = open();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM schema_migrations"),
            static_cast<long long>(storage::bundled_migrations().size()));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM users"), 0);
  {
    auto c = db->connect();
    // apply_migrations answers how many it applied, and none are left to apply after open.
    EXPECT_EQ(storage::apply_migrations(*c, storage::bundled_migrations()), 0);
  }
  // Closing the first Database before opening again plays a server restart.
  db.reset();
  auto again = open();  // a restart finds everything in place
  EXPECT_EQ(count(*again, "SELECT COUNT(*) FROM schema_migrations"),
            static_cast<long long>(storage::bundled_migrations().size()));
}

// Four threads open the same storage at once; no failure and exactly one recorded row per
// migration show the migrations ran once between them.
TEST_P(StorageTest, ProcessesStartingTogetherMigrateOnce) {
  std::vector<std::thread> starts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    starts.emplace_back([&] {
      try {
        // The Database is dropped at once; only the migrations that opening runs matter here.
        open();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(failures, 0);
  auto db = open();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM schema_migrations"),
            static_cast<long long>(storage::bundled_migrations().size()));
}

TEST_P(StorageTest, TransactionRollsBackUnlessCommitted) {
  auto db = open();
  {
    auto c = db->connect();
    storage::Transaction transaction(*c);
    store_.insert_user(*c, user("u1", "one@example.com"));
  }
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM users"), 0);
  {
    auto c = db->connect();
    storage::Transaction transaction(*c);
    store_.insert_user(*c, user("u1", "one@example.com"));
    transaction.commit();
  }
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM users"), 1);
}

TEST_P(StorageTest, ValuesTravelAsBoundParameters) {
  auto db = open();
  auto c = db->connect();
  // Quotes and an SQL comment in the value would break the statement if it were spliced into the
  // text; the round trip and a count of 1 show they are bound.
  const std::string tricky = "o'brien'); DROP TABLE users; --@example.com";
  store_.insert_user(*c, user("u1", tricky));
  const auto found = store_.find_user_by_email(*c, tricky);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->email, tricky);
  // The always-true comparison finds nothing because it is compared as a plain string.
  EXPECT_FALSE(store_.find_user_by_email(*c, "' OR '1'='1"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM users"), 1);
}

TEST_P(StorageTest, CodesAreUsedOnceAndRunOutOfAttempts) {
  auto db = open();
  auto c = db->connect();
  store_.insert_user(*c, user("u1", "one@example.com"));
  const auto now = clock_.now();
  store_.put_code(*c, "u1", "verify", "right", now, now + 900);
  // In {3, 3} the first number limits one client and the second all clients together, as the next
  // test shows.
  EXPECT_EQ(store_.try_code(*c, "u1", "verify", "wrong", now, {3, 3}, "client-a"),
            CodeCheck::wrong);
  EXPECT_EQ(store_.try_code(*c, "u1", "verify", "right", now, {3, 3}, "client-a"),
            CodeCheck::accepted);
  // An accepted code is used up, so the same right code answers none.
  EXPECT_EQ(store_.try_code(*c, "u1", "verify", "right", now, {3, 3}, "client-a"), CodeCheck::none);

  store_.put_code(*c, "u1", "verify", "right", now, now + 900);
  // Three wrong guesses reach both limits and remove the code, as the count of 0 below confirms.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(store_.try_code(*c, "u1", "verify", "wrong", now, {3, 3}, "client-a"),
              CodeCheck::wrong);
  }
  EXPECT_EQ(store_.try_code(*c, "u1", "verify", "right", now, {3, 3}, "client-a"), CodeCheck::none)
      << "a code out of attempts is gone, even when the right one comes next";
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM one_time_codes"), 0);

  store_.put_code(*c, "u1", "reset", "right", now, now + 900);
  // The code expires at now + 900 and is tried at now + 900, so a code counts only strictly before
  // its expiry.
  EXPECT_EQ(store_.try_code(*c, "u1", "reset", "right", now + 900, {3, 3}, "client-a"),
            CodeCheck::none)
      << "an expired code is refused";
}

// Strangers guessing at a code use up their own attempts, not its owner's; only the guesses of
// every client together, against a looser limit, spend it for everyone.
TEST_P(StorageTest, ACodeRunsOutOfAttemptsForEachClientApart) {
  auto db = open();
  auto c = db->connect();
  const auto now = clock_.now();
  store_.insert_user(*c, waiting_user("u1", "one@example.com"));
  // Two guesses per client, five in all.
  const accounts::CodeAttempts limits{2, 5};

  store_.put_code(*c, "u1", "reset", "right", now, now + 900);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(store_.try_code(*c, "u1", "reset", "wrong", now, limits, "stranger"),
              CodeCheck::wrong);
  }
  // The stranger's two wrong guesses spend only the stranger's share; the code itself stays for
  // the owner.
  EXPECT_EQ(store_.try_code(*c, "u1", "reset", "right", now, limits, "stranger"), CodeCheck::none)
      << "the stranger is out of attempts";
  EXPECT_EQ(store_.try_code(*c, "u1", "reset", "right", now, limits, "owner"), CodeCheck::accepted)
      << "the owner's attempts are the owner's";

  store_.put_code(*c, "u1", "reset", "right", now, now + 900);
  // Five clients, c0 to c4, guess once each: none reaches its own limit of 2, but together they
  // reach the total of 5.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(store_.try_code(*c, "u1", "reset", "wrong", now, limits, "c" + std::to_string(i)),
              CodeCheck::wrong);
  }
  EXPECT_EQ(store_.try_code(*c, "u1", "reset", "right", now, limits, "owner"), CodeCheck::none)
      << "five wrong guesses in all spend the code";
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM one_time_codes"), 0);

  // The pending sign-up's code expires at now + 900 and the sign-up ends at now + 86400.
  store_.insert_pending_signup(*c, {"p1", "u1", "hash-p1", "code-1", now, now + 900, now + 86400},
                               5);
  for (int i = 0; i < 2; ++i) {
    // Sign-up codes follow the same per-client and total limits as one-time codes.
    EXPECT_EQ(store_.try_signup_code(*c, "u1", "wrong", now, limits, "stranger").result,
              CodeCheck::wrong);
  }
  EXPECT_EQ(store_.try_signup_code(*c, "u1", "code-1", now, limits, "stranger").result,
            CodeCheck::none);
  const auto owner = store_.try_signup_code(*c, "u1", "code-1", now, limits, "owner");
  EXPECT_EQ(owner.result, CodeCheck::accepted);
  EXPECT_EQ(owner.password_hash, "hash-p1");

  EXPECT_GT(count(*db, "SELECT COUNT(*) FROM code_attempts"), 0);
  // Pruning at now + 900 removes the expired sign-up and, with it, the attempts recorded against
  // it.
  store_.prune(*c, now + 900);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM code_attempts"), 0) << "they go with their codes";
}

TEST_P(StorageTest, RefreshTokenRotatesOnlyOnce) {
  auto db = open();
  auto c = db->connect();
  const auto now = clock_.now();
  store_.insert_user(*c, user("u1", "one@example.com"));
  store_.insert_session(*c, {"s1", "u1", "signin", now, now + 1000, std::nullopt});
  store_.insert_refresh(*c, {"h1", "s1", now, now + 1000, std::nullopt});
  std::atomic<int> winners{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 4; ++i) {
    // Each racer uses its own connection so the four updates really compete in the database; only
    // one may find the token not yet rotated.
    racers.emplace_back([&] {
      auto own = db->connect();
      if (store_.mark_rotated(*own, "h1", now)) ++winners;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(winners, 1);
  // The single winner has stamped rotated_at.
  EXPECT_TRUE(store_.find_refresh(*c, "h1")->rotated_at);
}

TEST_P(StorageTest, DeletingAUserTakesEverythingOfItWith) {
  auto db = open();
  auto c = db->connect();
  const auto now = clock_.now();
  // Two users with the same set of rows, so deleting one must leave exactly the other's.
  for (const char* id : {"u1", "u2"}) {
    store_.insert_user(*c, user(id, std::string(id) + "@example.com"));
    store_.insert_session(*c,
                          {std::string("s-") + id, id, "signin", now, now + 1000, std::nullopt});
    store_.insert_refresh(
        *c, {std::string("h-") + id, std::string("s-") + id, now, now + 1000, std::nullopt});
    store_.put_code(*c, id, "reset", "x", now, now + 100);
    store_.insert_pending_signup(
        *c, {std::string("p-") + id, id, "hash", "code", now, now + 100, now + 1000}, 5);
  }
  EXPECT_TRUE(store_.delete_user(*c, "u1"));
  // A second delete finds no user and answers false.
  EXPECT_FALSE(store_.delete_user(*c, "u1"));
  for (const char* table :
       {"users", "sessions", "refresh_tokens", "one_time_codes", "pending_signups"}) {
    EXPECT_EQ(count(*db, std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
  }
}

TEST_P(StorageTest, PendingSignUpsKeepTheirOwnPasswordAndEndTogether) {
  auto db = open();
  auto c = db->connect();
  const auto now = clock_.now();
  store_.insert_user(*c, waiting_user("u1", "one@example.com"));
  const auto signup = [&](const std::string& id, const std::string& code, std::int64_t at) {
    // The last argument, 3, caps the pending sign-ups a user keeps; the test below shows the
    // oldest leave first.
    store_.insert_pending_signup(*c, {id, "u1", "hash-" + id, code, at, at + 900, at + 86400}, 3);
  };
  signup("p1", "code-1", now);
  signup("p2", "code-2", now + 1);
  EXPECT_EQ(store_.try_signup_code(*c, "u1", "wrong", now + 2, {5, 5}, "client-a").result,
            CodeCheck::wrong);
  const auto accepted = store_.try_signup_code(*c, "u1", "code-1", now + 2, {5, 5}, "client-a");
  EXPECT_EQ(accepted.result, CodeCheck::accepted);
  // Both sign-ups share the user, so the code decides which password hash comes back.
  EXPECT_EQ(accepted.password_hash, "hash-p1") << "the password of the sign-up the code was for";
  EXPECT_EQ(store_.try_signup_code(*c, "u1", "code-2", now + 2, {5, 5}, "client-a").result,
            CodeCheck::none)
      << "the other sign-up's code is used up with it";
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM pending_signups"), 0);

  // Only the newest few wait; the oldest make room.
  for (int i = 0; i < 5; ++i) signup("q" + std::to_string(i), "c" + std::to_string(i), now + i);
  std::vector<std::string> ids;
  for (const auto& row : store_.pending_signups(*c, "u1", now)) ids.push_back(row.id);
  // The listing is expected oldest first.
  EXPECT_EQ(ids, (std::vector<std::string>{"q2", "q3", "q4"}));

  // Out of attempts, then given a new code by a resend.
  for (int i = 0; i < 3; ++i) {
    // With {3, 3}, three wrong guesses use up the attempts shared by the user's sign-up codes, so
    // even the right c4 then answers none.
    EXPECT_EQ(store_.try_signup_code(*c, "u1", "wrong", now + 5, {3, 3}, "client-a").result,
              CodeCheck::wrong);
  }
  EXPECT_EQ(store_.try_signup_code(*c, "u1", "c4", now + 5, {3, 3}, "client-a").result,
            CodeCheck::none);
  // The resend gives q4 a new code valid until now + 2000 and fresh attempts, which is why c3 now
  // answers wrong rather than none.
  store_.replace_pending_code(*c, "q4", "fresh", now + 2000);
  EXPECT_EQ(store_.try_signup_code(*c, "u1", "c3", now + 5, {3, 3}, "client-a").result,
            CodeCheck::wrong)
      << "the old codes stay spent";
  // Past the old codes' time, within the fresh one's.
  const auto fresh = store_.try_signup_code(*c, "u1", "fresh", now + 1000, {3, 3}, "client-a");
  EXPECT_EQ(fresh.result, CodeCheck::accepted);
  EXPECT_EQ(fresh.password_hash, "hash-q4");

  // A sign-up past its own end is gone for good, and pruned.
  signup("r1", "c", now);
  // r1, created at now, ends at now + 86400; listing at that moment finds nothing, so the end is
  // exclusive.
  EXPECT_TRUE(store_.pending_signups(*c, "u1", now + 86400).empty());
  store_.prune(*c, now + 86400);
  // Accepting "fresh" already removed q2 to q4, so pruning r1 leaves the table empty.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM pending_signups"), 0);
}

// A code mailed before sign-ups waited apart still confirms the password the account held.
TEST_P(StorageTest, AVerificationCodeMailedBeforeTheUpgradeStillWorks) {
  auto db = open();
  auto c = db->connect();
  const auto now = clock_.now();
  // Dropping the table and keeping only version 1 recorded puts the schema back to version 1 for
  // the later migrations.
  c->sql() << "DROP TABLE pending_signups";
  c->sql() << "DELETE FROM schema_migrations WHERE version >= 2";
  auto waiting = waiting_user("u1", "one@example.com");
  waiting.password_hash = "the-hash";
  store_.insert_user(*c, waiting);
  store_.insert_user(*c, user("u2", "two@example.com"));
  store_.put_code(*c, "u1", "verify", "old-code", now, now + 900);
  store_.put_code(*c, "u2", "reset", "reset-code", now, now + 900);
  // Dropped only after put_code has run with the current schema.
  c->sql() << "DROP TABLE code_attempts";  // as at version 1
  EXPECT_EQ(storage::apply_migrations(*c, storage::bundled_migrations()),
            static_cast<int>(storage::bundled_migrations().size()) - 1);
  // Only u2's reset code stays in one_time_codes; u1's verification code is no longer there.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM one_time_codes"), 1) << "the recovery code stays";
  const auto check = store_.try_signup_code(*c, "u1", "old-code", now + 60, {5, 5}, "client-a");
  EXPECT_EQ(check.result, CodeCheck::accepted);
  // The old code confirms the password hash the waiting user already held.
  EXPECT_EQ(check.password_hash, "the-hash");
}

TEST_P(StorageTest, RevokingSessionsKeepsTheOneAskedFor) {
  auto db = open();
  auto c = db->connect();
  const auto now = clock_.now();
  store_.insert_user(*c, user("u1", "one@example.com"));
  for (const char* id : {"a", "b", "c"}) {
    store_.insert_session(*c, {id, "u1", "signin", now, now + 1000, std::nullopt});
  }
  // Every session of u1 but "b" is revoked; the last argument is a reason.
  store_.revoke_user_sessions(*c, "u1", "b", now, "password change");
  EXPECT_TRUE(store_.find_session(*c, "a")->revoked_at);
  EXPECT_FALSE(store_.find_session(*c, "b")->revoked_at);
  EXPECT_TRUE(store_.find_session(*c, "c")->revoked_at);
  clock_.now_ += 2000;
  // Moving 2000 past the sessions' end at now + 1000 lets prune remove all three, revoked or not.
  store_.prune(*c, clock_.now());
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sessions"), 0) << "ended sessions are pruned";
}

TEST_P(StorageTest, RateLimiterCountsPerWindowAndStoresNoSubject) {
  auto db = open();
  accounts::RateLimiter limiter(*db, clock_, accounts::SecretKey{1, 2, 3});
  // At most three hits per rule and subject within a window of 60.
  const accounts::RateRule rule{3, 60};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.hit("signin", rule, "me@example.com"), 0);
  // The fourth hit is refused and answers the 60 left until the window ends; at now + 59 that is
  // 1, and at now + 60 a new window begins.
  EXPECT_EQ(limiter.hit("signin", rule, "me@example.com"), 60);
  EXPECT_EQ(limiter.hit("signin", rule, "other@example.com"), 0) << "subjects count apart";
  EXPECT_EQ(limiter.hit("verify", rule, "me@example.com"), 0) << "rules count apart";
  clock_.now_ += 59;
  EXPECT_EQ(limiter.hit("signin", rule, "me@example.com"), 1);
  clock_.now_ += 1;
  EXPECT_EQ(limiter.hit("signin", rule, "me@example.com"), 0) << "a new window begins";
  auto c = db->connect();
  long long found = 0;
  // No bucket holds the subject as written; the key given to the limiter takes part in what is
  // stored.
  c->sql() << "SELECT COUNT(*) FROM rate_buckets WHERE bucket LIKE '%example%'", soci::into(found);
  EXPECT_EQ(found, 0);
}

TEST_P(StorageTest, AFaultyStatementIsNoLostConnection) {
  auto db = open();
  auto c = db->connect();
  try {
    c->sql() << "SELECT nothing FROM no_such_table";
    ADD_FAILURE() << "the statement ran";
  } catch (const std::exception& error) {
    // A statement fault must not count as lost storage, or callers would retry it or drop a
    // working connection.
    EXPECT_FALSE(storage::is_unavailable(error)) << error.what();
  }
  long long n = -1;
  c->sql() << "SELECT COUNT(*) FROM users", soci::into(n);
  EXPECT_EQ(n, 0) << "the connection still serves";
}

// A restart of the database server ends every session of the pool. Each query meets either
// a working connection or an error that says the database is unavailable, never another.
class ServerRestartTest : public ::testing::Test {
 protected:
  // Each test gets its own database and a pool of three, all opened and used before the server
  // goes away.
  void SetUp() override {
    DatabaseConfig config;
    config.backend = Backend::postgresql;
    config.pool_size = 3;
    config.postgresql = cluster().create_database("restart" + std::to_string(::getpid()) + "_" +
                                                  std::to_string(++counter_));
    db_ = Database::open(config);
    use_every_connection();
  }
  void TearDown() override {
    // Brings the shared cluster back if a test stopped it and failed before restarting, so later
    // tests find it running.
    if (stopped_) cluster().start();
  }

  // Whether a query succeeded; fails the test on any error but unavailability.
  bool query() {
    try {
      auto c = db_->connect();
      long long n = -1;
      c->sql() << "SELECT COUNT(*) FROM users", soci::into(n);
      return n == 0;
    } catch (const std::exception& error) {
      EXPECT_TRUE(storage::is_unavailable(error)) << error.what();
      return false;
    }
  }

  // Holds every connection of the pool at once and runs a query on each.
  void use_every_connection() {
    // Holding all three at once makes the pool open three connections instead of reusing one.
    std::vector<std::unique_ptr<storage::Connection>> held;
    for (int i = 0; i < 3; ++i) held.push_back(db_->connect());
    for (auto& c : held) {
      long long n = -1;
      c->sql() << "SELECT COUNT(*) FROM users", soci::into(n);
      EXPECT_EQ(n, 0);
    }
  }

  std::unique_ptr<Database> db_;
  bool stopped_ = false;
  static inline std::atomic<int> counter_{0};
};

TEST_F(ServerRestartTest, LostConnectionsAreReplaced) {
  cluster().restart();
  // The result is ignored: this first query may meet a connection the restart ended.
  query();  // may meet a lost connection, which the pool then drops
  EXPECT_TRUE(query()) << "the next query gets a working connection";
  use_every_connection();
}

// What an operator's pg_terminate_backend does to the pool: every connection ends at once, and
// the statements that meet one fail as unavailable, in a transaction or outside one.
TEST_F(ServerRestartTest, ConnectionsTheServerEndsAreUnavailableAndReplaced) {
  std::string name;
  // The connection used here is released at once, so end_sessions finds only the pool's three.
  db_->connect()->sql() << "SELECT current_database()", soci::into(name);
  EXPECT_EQ(cluster().end_sessions(name), 3) << "every connection of the pool";
  std::vector<std::unique_ptr<storage::Connection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(db_->connect());
  try {
    // BEGIN in Transaction's constructor is the first statement to meet the ended connection.
    storage::Transaction transaction(*held[0]);
    ADD_FAILURE() << "a transaction began on an ended connection";
  } catch (const std::exception& error) {
    EXPECT_TRUE(storage::is_unavailable(error)) << error.what();
  }
  try {
    long long n = -1;
    held[1]->sql() << "SELECT COUNT(*) FROM users", soci::into(n);
    ADD_FAILURE() << "a query ran on an ended connection";
  } catch (const std::exception& error) {
    EXPECT_TRUE(storage::is_unavailable(error)) << error.what();
  }
  // Releasing the ended connections lets the pool replace them.
  held.clear();
  EXPECT_TRUE(query()) << "the next query gets a working connection";
  use_every_connection();
}

TEST_F(ServerRestartTest, QueriesFailAsUnavailableWhileTheServerIsDown) {
  cluster().stop();
  stopped_ = true;
  // Every query fails, and query() checks that each failure counts as unavailable.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(query());
  try {
    // Handing out a connection fails at once with StorageUnavailable rather than giving one that
    // cannot work.
    db_->connect();
    ADD_FAILURE() << "a connection was handed out while the server was down";
  } catch (const storage::StorageUnavailable& error) {
    EXPECT_TRUE(storage::is_unavailable(error));
  }
  cluster().start();
  stopped_ = false;
  EXPECT_TRUE(query());
  use_every_connection();
}

// The errors the two backends raise, told apart: those that pass when the client comes back a
// moment later, and faults of the statement. The states of the server ending a connection, as
// libpq reports them, depend on what it read before the end; each counts.
TEST(Unavailable, TellsStorageThatIsAwayFromAFaultyStatement) {
  const std::pair<std::string, bool> postgresql[] = {
      {"     ", true},   // libpq's own: "server closed the connection unexpectedly"
      {"08000", true},   // connection exception
      {"08006", true},   // connection failure
      {"57P01", true},   // "terminating connection due to administrator command"
      {"57P02", true},   // crash shutdown
      {"57P03", true},   // "the database system is starting up"
      {"53300", true},   // too many connections
      {"23505", false},  // unique violation
      {"23503", false},  // foreign key violation
      {"42P01", false},  // undefined table
      {"25P02", false},  // in a failed transaction
      {"40001", false},  // serialization failure
  };
  for (const auto& [state, unavailable] : postgresql) {
    // Each SQLSTATE is wrapped in the PostgreSQL backend's own error type, as a failing statement
    // would raise it.
    EXPECT_EQ(storage::is_unavailable(soci::postgresql_soci_error("failed", state.c_str())),
              unavailable)
        << "SQLSTATE " << state;
  }
  const std::pair<int, bool> sqlite[] = {
      {SQLITE_BUSY, true},        {SQLITE_LOCKED, true}, {SQLITE_BUSY_SNAPSHOT, true},
      {SQLITE_CONSTRAINT, false}, {SQLITE_ERROR, false}, {SQLITE_MISMATCH, false},
  };
  for (const auto& [code, unavailable] : sqlite) {
    // Each SQLite result code is wrapped the same way.
    EXPECT_EQ(storage::is_unavailable(soci::sqlite3_soci_error("failed", code)), unavailable)
        << "SQLite result " << code;
  }
  // StorageUnavailable counts as unavailable; an unrelated exception does not.
  EXPECT_TRUE(storage::is_unavailable(storage::StorageUnavailable("no connection")));
  EXPECT_FALSE(storage::is_unavailable(std::runtime_error("something else")));
}

// Another connection holds the write lock for longer than the busy wait: a writer fails as
// unavailable once the wait is over, readers go on, and writing works again after the lock.
TEST(SqliteLock, AWriterWaitingPastTheBusyWaitIsUnavailable) {
  test::TempFolder folder("kestrilo-storage");
  DatabaseConfig config;
  config.sqlite_file = folder / "locked.sqlite3";
  config.pool_size = 2;
  // A short busy wait keeps each failing write to about 200 ms.
  config.busy_timeout = std::chrono::milliseconds(200);
  auto db = Database::open(config);

  // A session outside the pool takes the write lock and keeps it until its ROLLBACK.
  soci::session holder(*soci::factory_sqlite3(), "db=\"" + config.sqlite_file.string() + "\"");
  holder << "BEGIN IMMEDIATE";
  const auto write = [&] {
    auto c = db->connect();
    // Transaction begins with BEGIN IMMEDIATE on SQLite, so it waits for the write lock up to the
    // busy wait and then fails.
    storage::Transaction transaction(*c);
    c->sql() << "DELETE FROM users";
    transaction.commit();
  };
  for (int i = 0; i < 2; ++i) {
    try {
      write();
      ADD_FAILURE() << "a write went past the lock";
    } catch (const std::exception& error) {
      EXPECT_TRUE(storage::is_unavailable(error)) << error.what();
    }
  }
  try {
    // A write outside any Transaction also fails once the busy wait is over.
    auto c = db->connect();
    c->sql() << "INSERT INTO users (id, email, password_hash, created_at, password_changed_at) "
                "VALUES ('u', 'u@example.com', 'h', 1, 1)";
    ADD_FAILURE() << "a write went past the lock";
  } catch (const std::exception& error) {
    EXPECT_TRUE(storage::is_unavailable(error)) << error.what();
  }
  long long users = -1;
  db->connect()->sql() << "SELECT COUNT(*) FROM users", soci::into(users);
  EXPECT_EQ(users, 0) << "reading goes on beside the lock";
  // Once the lock is given back, the same write succeeds.
  holder << "ROLLBACK";
  EXPECT_NO_THROW(write());
}

// Names the instances by backend in the test names.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL";
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageTest,
                         ::testing::Values(Backend::sqlite, Backend::postgresql), backend_name);

}  // namespace
}  // namespace kestrilo
