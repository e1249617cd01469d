// The account API of the running service, over loopback, against SQLite and PostgreSQL:
// every answer the page relies on, with a look at the rows behind them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <tuple>

#include <soci/soci.h>

#include "fake_smtp_server.hpp"
#include "kestrilo/test_support/load_average.hpp"
#include "service_harness.hpp"
#include "storage/testing/postgres_cluster.hpp"

namespace kestrilo::accounts {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using storage::Backend;
using testing::HttpReply;
using testing::ServiceProcess;

// The password each helper uses unless a test gives another; it passes the service's six-character
// minimum.
constexpr const char* kPassword = "secret-1";

// One PostgreSQL cluster for the whole test binary, made on the first call, so tests that never
// call this never start one.
storage::testing::PostgresCluster& cluster() {
  static auto instance = std::make_unique<storage::testing::PostgresCluster>();
  return *instance;
}

// Keeps only the permission bits, e.g. 0100600 for a regular file gives 0600; a failed stat leaves
// info zeroed and answers 0.
int file_mode(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return static_cast<int>(info.st_mode & 0777);
}

// Each test runs once per storage backend, the parameter. SetUp starts a service with no extra
// settings, and a test that needs other settings calls start again with them.
class AccountApiTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { start(); }

  // The old process is ended before the new one starts. On PostgreSQL every start gets a database
  // of its own, named by the process id and a counter, so a test that restarts with new settings
  // begins with empty tables.
  void start(json extra = json::object(), std::uint64_t data_folder_bytes = 0) {
    service_.reset();
    testing::ServiceOptions options;
    options.backend = GetParam();
    options.data_folder_bytes = data_folder_bytes;
    if (GetParam() == Backend::postgresql) {
      options.postgresql = cluster().create_database("api" + std::to_string(::getpid()) + "_" +
                                                     std::to_string(++counter_));
    }
    options.extra_config = std::move(extra);
    service_ = std::make_unique<ServiceProcess>(options);
  }

  ServiceProcess& s() { return *service_; }

  // A verified account; answers the verification's access token.
  std::string create_account(const std::string& email, const std::string& password = kPassword) {
    // EXPECT rather than ASSERT, so a failure is reported but the helper still returns; a failed
    // verification returns an empty token.
    EXPECT_EQ(s().auth("signup", {{"email", email}, {"password", password}}).status, 200);
    const HttpReply verified =
        s().auth("verify", {{"email", email}, {"code", s().last_code_to(email)}});
    EXPECT_EQ(verified.status, 200) << verified.body;
    return verified.json.value("accessToken", "");
  }

  HttpReply signin(const std::string& email, const std::string& password = kPassword) {
    return s().auth("signin", {{"email", email}, {"password", password}});
  }

  HttpReply user(const std::string& token) {
    return s().call("GET", "/api/auth/user?v=1", std::nullopt, token);
  }

  // A refusal must carry success false and the same text under both msg and message.
  static void expect_refusal(const HttpReply& reply, long status, const std::string& text) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.json.value("success", true), false) << reply.body;
    EXPECT_EQ(reply.json.value("msg", ""), text) << reply.body;
    EXPECT_EQ(reply.json.value("message", ""), text) << reply.body;
  }

  std::unique_ptr<ServiceProcess> service_;
  // Shared by every instance, so database names stay unique for the whole run of the binary.
  static inline std::atomic<int> counter_{0};
};

TEST_P(AccountApiTest, SignUpMailsAHashedCodeAndVerificationSignsIn) {
  const HttpReply signup =
      s().auth("signup", {{"email", " New.User@Example.com "}, {"password", kPassword}});
  EXPECT_EQ(signup.status, 200);
  EXPECT_EQ(signup.json["success"], true);
  EXPECT_EQ(signup.json["msg"], "Signup successful, verification code sent");

  // One message file, readable by its owner only, in a folder only its owner may enter.
  ASSERT_EQ(s().mails().size(), 1u);
  // The message holds a live code, so only its owner may read it or enter its folder.
  EXPECT_EQ(file_mode(s().mails()[0]), 0600);
  EXPECT_EQ(file_mode(s().outbox()), 0700);
  const std::string code = s().last_code_to("new.user@example.com");
  ASSERT_EQ(code.size(), 6u);
  // The log names the message file but must never hold the code inside it.
  EXPECT_NE(s().log_text().find(s().mails()[0].filename().string()), std::string::npos)
      << "the log names the message file";
  EXPECT_EQ(s().log_text().find(code), std::string::npos) << "the log never holds the code";

  {
    auto sql = s().database();
    std::string hash, code_hash;
    soci::indicator verified = soci::i_ok;
    long long verified_at = 0;
    *sql << "SELECT password_hash, verified_at FROM users WHERE email = 'new.user@example.com'",
        soci::into(hash), soci::into(verified_at, verified);
    // Sign-up already makes the user row with an Argon2id hash, but leaves verified_at NULL, which
    // the indicator reports as i_null.
    EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
    EXPECT_EQ(verified, soci::i_null);
    std::string waiting_hash;
    *sql << "SELECT code_hash, password_hash FROM pending_signups", soci::into(code_hash),
        soci::into(waiting_hash);
    // The pending sign-up stores 64 characters for its code, and the mailed digits do not appear
    // in them.
    EXPECT_EQ(code_hash.size(), 64u);
    EXPECT_EQ(code_hash.find(code), std::string::npos);
    EXPECT_TRUE(waiting_hash.starts_with("$argon2id$")) << waiting_hash;
  }
  EXPECT_EQ(s().log_text().find(kPassword), std::string::npos)
      << "the log never holds the password";

  // A code sure to differ from the real one: 111111 when the real code is 000000, else 000000.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  expect_refusal(s().auth("verify", {{"email", "new.user@example.com"}, {"code", wrong}}), 400,
                 "Invalid or expired verification code");

  const HttpReply verified =
      s().auth("verify", {{"email", "new.user@example.com"}, {"code", code}});
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(verified.json["success"], true);
  EXPECT_TRUE(verified.json["accessToken"].is_string());
  EXPECT_FALSE(verified.json.contains("refreshToken")) << "the page takes no refresh token here";
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM users WHERE verified_at IS NOT NULL"), 1);
  // Verification used up the pending sign-up, so the same code is refused again at the end.
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM pending_signups"), 0) << "the code is used up";

  const HttpReply record = user(verified.json["accessToken"]);
  ASSERT_EQ(record.status, 200);
  EXPECT_EQ(record.json["email"], "new.user@example.com");
  EXPECT_EQ(record.json["id"].get<std::string>().size(), 32u);
  // The service runs on a fixed test clock, so the creation time is known exactly.
  EXPECT_EQ(record.json["createdAt"], "2030-03-17T17:46:40Z");  // the service's clock
  EXPECT_FALSE(record.json.contains("error"));
  EXPECT_FALSE(record.json.contains("password_hash"));

  expect_refusal(s().auth("verify", {{"email", "new.user@example.com"}, {"code", code}}), 400,
                 "Invalid or expired verification code");
}

TEST_P(AccountApiTest, SignUpRefusesBadInputAndTellsNothingAboutTakenAddresses) {
  expect_refusal(s().auth("signup", {{"email", "not-an-address"}, {"password", kPassword}}), 400,
                 "Enter a valid email");
  expect_refusal(s().auth("signup", {{"email", "a@example.com"}, {"password", "12345"}}), 400,
                 "Password must be at least 6 characters");
  // A number where text belongs is refused for its type, not for its length.
  expect_refusal(s().auth("signup", {{"email", "a@example.com"}, {"password", 123456}}), 400,
                 "\"password\" must be text");
  // An array is no JSON object, so it is refused as a body before any field is read.
  expect_refusal(s().call("POST", "/api/auth/signup?v=1", json::array()), 400,
                 "Invalid request body");
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM users"), 0);

  create_account("taken@example.com");
  // Past the minute that must pass between mails to one address, so the second sign-up mails at
  // once.
  s().advance(61s);
  const HttpReply again =
      s().auth("signup", {{"email", "taken@example.com"}, {"password", "another-1"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json["msg"], "Signup successful, verification code sent");
  // A taken address still gets a mail, telling its owner, while the answer matches a new
  // address's.
  EXPECT_NE(s().last_mail_to("taken@example.com").find("already has one"), std::string::npos);
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM one_time_codes"), 0) << "no code for a taken address";
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM pending_signups"), 0) << "no code for a taken address";
  // The second sign-up's password was never stored, so the first one still signs in.
  EXPECT_EQ(signin("taken@example.com").status, 200) << "the password stays as it was";
}

// Someone signs up again with an address whose owner has not verified it yet: the code each
// sign-up mailed activates that sign-up's own password, so whoever proves the mailbox chooses
// the password, and the codes of the other sign-ups stop working.
TEST_P(AccountApiTest, ARepeatedSignUpCannotChooseThePasswordOfWhoeverVerifies) {
  const auto signup = [&](const std::string& email, const std::string& password) {
    return s().auth("signup", {{"email", email}, {"password", password}});
  };
  const auto verify = [&](const std::string& email, const std::string& code) {
    return s().auth("verify", {{"email", email}, {"code", code}});
  };
  struct Case {
    const char* email;
    bool owner_verifies;  // else the later sign-up's code is entered
  };
  // Two rounds with fresh addresses: in the first the first sign-up's code is entered, in the
  // second the later one's; in each, only the password sent with that code may sign in.
  for (const Case c : {Case{"owner@example.com", true}, Case{"other@example.com", false}}) {
    SCOPED_TRACE(c.email);
    const HttpReply first = signup(c.email, "owner-pass-1");
    ASSERT_EQ(first.status, 200);
    const std::string owner_code = s().last_code_to(c.email);
    s().advance(61s);
    const HttpReply second = signup(c.email, "later-pass-1");
    EXPECT_EQ(second.body, first.body) << "the answers tell nothing";
    const std::string later_code = s().last_code_to(c.email);
    ASSERT_EQ(owner_code.size(), 6u);
    ASSERT_EQ(later_code.size(), 6u);
    // Two six-digit codes match about once in a million; then a code cannot tell its sign-up, so
    // the round is skipped.
    if (owner_code == later_code) continue;  // one in a million
    EXPECT_EQ(s().count("SELECT COUNT(*) FROM pending_signups"), 2);

    const std::string& used = c.owner_verifies ? owner_code : later_code;
    const std::string& other = c.owner_verifies ? later_code : owner_code;
    ASSERT_EQ(verify(c.email, used).status, 200);
    EXPECT_EQ(signin(c.email, c.owner_verifies ? "owner-pass-1" : "later-pass-1").status, 200);
    expect_refusal(signin(c.email, c.owner_verifies ? "later-pass-1" : "owner-pass-1"), 401,
                   "Invalid email or password");
    expect_refusal(verify(c.email, other), 400, "Invalid or expired verification code");
    EXPECT_EQ(s().count("SELECT COUNT(*) FROM pending_signups"), 0);
    // Past the mail wait, so the next round's first sign-up mails at once.
    s().advance(61s);
  }
}

// A resend gives every waiting sign-up of the address a new code, each named by its sign-up's
// time, and each still activates only its own sign-up's password.
TEST_P(AccountApiTest, AResendMailsANewCodeForEachWaitingSignUp) {
  const std::string email = "me@example.com";
  ASSERT_EQ(s().auth("signup", {{"email", email}, {"password", "first-pass-1"}}).status, 200);
  const std::string old_code = s().last_code_to(email);
  // Five minutes apart, so the two sign-ups are listed under different minutes in the resend's
  // mail.
  s().advance(5min);
  ASSERT_EQ(s().auth("signup", {{"email", email}, {"password", "second-pass-1"}}).status, 200);
  s().advance(61s);
  ASSERT_EQ(s().auth("resend", {{"email", email}}).status, 200);
  const std::string mail = s().last_mail_to(email);
  EXPECT_NE(mail.find("More than one sign-up is waiting for this address"), std::string::npos)
      << mail;
  // One line per waiting sign-up: group 1 is its time, group 2 its six-digit code.
  static const std::regex line(R"(Sign-up at (\S+ \S+) UTC: your verification code is (\d{6}))");
  std::vector<std::string> codes, times;
  for (std::sregex_iterator it(mail.begin(), mail.end(), line), end; it != end; ++it) {
    times.push_back((*it)[1]);
    codes.push_back((*it)[2]);
  }
  ASSERT_EQ(codes.size(), 2u) << mail;
  EXPECT_EQ(times, (std::vector<std::string>{"2030-03-17 17:46", "2030-03-17 17:51"}))
      << "oldest first, at the times the sign-ups were made";
  // Equal codes would make the checks below prove nothing; that happens about once in a million.
  if (codes[0] == codes[1] || codes[0] == old_code) return;  // one in a million
  // The resend replaced the first mail's code, so that code no longer works.
  expect_refusal(s().auth("verify", {{"email", email}, {"code", old_code}}), 400,
                 "Invalid or expired verification code");
  // codes[0] is listed first, the older sign-up, so it activates the first password only.
  ASSERT_EQ(s().auth("verify", {{"email", email}, {"code", codes[0]}}).status, 200);
  EXPECT_EQ(signin(email, "first-pass-1").status, 200);
  EXPECT_EQ(signin(email, "second-pass-1").status, 401);
}

TEST_P(AccountApiTest, SignInAnswersBothTokensOrARefusal) {
  create_account("me@example.com");
  // Capitals in the address still find the account stored in lower case.
  const HttpReply ok = signin("ME@example.com");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["success"], true);
  EXPECT_TRUE(ok.json["accessToken"].is_string());
  EXPECT_TRUE(ok.json["refreshToken"].is_string());
  // 900 seconds is the access token's life, on which the expiry test below relies.
  EXPECT_EQ(ok.json["expiresIn"], 900);
  EXPECT_EQ(user(ok.json["accessToken"]).status, 200);

  expect_refusal(signin("me@example.com", "wrong-password"), 401, "Invalid email or password");
  expect_refusal(signin("nobody@example.com"), 401, "Invalid email or password");

  ASSERT_EQ(s().auth("signup", {{"email", "later@example.com"}, {"password", kPassword}}).status,
            200);
  // A sign-up still waiting for its code cannot sign in, and is refused with the same text as a
  // wrong password.
  expect_refusal(signin("later@example.com"), 401, "Invalid email or password");

  auto sql = s().database();
  std::string stored;
  *sql << "SELECT token_hash FROM refresh_tokens", soci::into(stored);
  // The stored value is 64 characters and differs from the token handed out, so the table does not
  // hold the token itself.
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_NE(stored, ok.json["refreshToken"].get<std::string>()) << "refresh tokens are kept hashed";
}

// Someone signs up an address with a password of their own and signs in with it: whether the
// address already had an account shows in no answer.
TEST_P(AccountApiTest, SigningUpAnAddressAndSigningInWithItTellsNothingOfItsOwner) {
  // The owner's account is verified with the owner's password before the other sign-ups arrive.
  create_account("owner@example.com", "owner-pass-1");
  s().advance(61s);
  // The same other password is signed up at a verified address and at a free one; both answers
  // must be 200.
  for (const char* email : {"owner@example.com", "free@example.com"}) {
    ASSERT_EQ(s().auth("signup", {{"email", email}, {"password", "attacker-1"}}).status, 200);
  }
  ASSERT_FALSE(s().last_code_to("free@example.com").empty()) << "the sign-up is stored";
  struct Case {
    const char* email;
    const char* password;
  };
  // Each case must get the same 401 text: the verified owner with a foreign password, a waiting
  // sign-up whose code was never entered, a wrong password, and an unknown address.
  const Case cases[] = {
      {"owner@example.com", "attacker-1"},  // verified, someone else's password
      {"free@example.com", "attacker-1"},   // only the attacker's own sign-up waits
      {"free@example.com", "something-else"},
      {"nobody@example.com", "attacker-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.email) + " / " + c.password);
    expect_refusal(signin(c.email, c.password), 401, "Invalid email or password");
  }
  // The other sign-up left the owner's password in place.
  EXPECT_EQ(signin("owner@example.com", "owner-pass-1").status, 200);
}

// One host holds a whole IPv6 /64 (or more): the per-client rules count the network, by a
// prefix that a setting changes, and an IPv4 client by its address.
TEST_P(AccountApiTest, PerClientLimitsCountAnIpv6NetworkAsOneClient) {
  int made = 0;
  const auto sign_ups_from = [&](const std::function<std::string(int)>& client) {
    std::string statuses;
    // Eleven sign-ups per call, each to a fresh address: ten fit the per-client limit and the
    // eleventh is refused with 429, giving the expected status string.
    for (int i = 0; i < 11; ++i) {
      const json body = {{"email", "user" + std::to_string(++made) + "@example.com"},
                         {"password", kPassword}};
      statuses += std::to_string(s().auth_from(client(i), "signup", body).status) + " ";
    }
    return statuses;
  };
  const auto expect_limited_after_ten = [](const std::string& statuses) {
    EXPECT_EQ(statuses, "200 200 200 200 200 200 200 200 200 200 429 ");
  };

  // Trusting the loopback proxy lets the address each auth_from call names count as the client.
  start({{"trustedProxies", {"127.0.0.1/32"}}});
  // Eleven addresses of one /64 are one client; the first of the next /64 is another.
  expect_limited_after_ten(
      sign_ups_from([](int i) { return "2001:db8:1:2:" + std::to_string(i + 1) + "::9"; }));
  // 2001:db8:1:3:: lies in the next /64, so its count starts afresh.
  EXPECT_EQ(s().auth_from("2001:db8:1:3::1", "signup",
                          {{"email", "next@example.com"}, {"password", kPassword}})
                .status,
            200);
  // Eleven sign-ups from one IPv4 address reach the limit, while the next address along still
  // signs up.
  expect_limited_after_ten(sign_ups_from([](int) { return std::string("198.51.100.7"); }));
  EXPECT_EQ(s().auth_from("198.51.100.8", "signup",
                          {{"email", "neighbour@example.com"}, {"password", kPassword}})
                .status,
            200)
      << "an IPv4 client is its address alone";
  // Sign-in counts a client's attempts at every address.
  std::string statuses;
  // Thirty-one sign-ins from addresses of one /64, each to an unknown address: the first thirty
  // are answered 401 and the thirty-first is held.
  for (int i = 0; i < 31; ++i) {
    statuses += std::to_string(s().auth_from("2001:db8:7:7::" + std::to_string(i + 1), "signin",
                                             {{"email", "x" + std::to_string(i) + "@example.com"},
                                              {"password", kPassword}})
                                   .status) +
                " ";
  }
  EXPECT_TRUE(statuses.ends_with("401 429 ")) << statuses;

  // With a /48 prefix, addresses that differ in their fourth group, each in a /64 of its own,
  // count as one client.
  start({{"trustedProxies", {"127.0.0.1/32"}},
         {"accounts", {{"rateLimits", {{"ipv6ClientPrefix", 48}}}}}});
  expect_limited_after_ten(
      sign_ups_from([](int i) { return "2001:db8:1:" + std::to_string(i + 1) + "::9"; }));
}

TEST_P(AccountApiTest, RefreshRotatesAndAReusedTokenEndsTheFamily) {
  create_account("me@example.com");
  const HttpReply first = signin("me@example.com");
  const std::string r1 = first.json["refreshToken"];

  // A refresh hands out a new refresh token and spends the old one.
  const HttpReply second = s().auth("refresh", {{"refreshToken", r1}});
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string r2 = second.json["refreshToken"];
  const std::string a2 = second.json["accessToken"];
  EXPECT_NE(r2, r1);
  EXPECT_EQ(user(a2).status, 200);

  // The old token again: someone else holds a copy, so the whole family ends.
  expect_refusal(s().auth("refresh", {{"refreshToken", r1}}), 401,
                 "Invalid or expired refresh token");
  // Reuse ends the whole family, so even the newest token r2 and its access token stop working.
  expect_refusal(s().auth("refresh", {{"refreshToken", r2}}), 401,
                 "Invalid or expired refresh token");
  EXPECT_EQ(user(a2).status, 401);
  // The reuse revokes exactly one session, with its reason recorded.
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM sessions WHERE revoke_reason = 'refresh token reuse'"),
            1);

  expect_refusal(s().auth("refresh", {{"refreshToken", "made-up"}}), 401,
                 "Invalid or expired refresh token");
  // A body without refreshToken is refused with the same text as a made-up token.
  expect_refusal(s().auth("refresh", json::object()), 401, "Invalid or expired refresh token");
  EXPECT_EQ(signin("me@example.com").status, 200) << "the account itself goes on";
}

TEST_P(AccountApiTest, AccessTokensExpireAndRefreshOrLogOutStillWork) {
  create_account("me@example.com");
  const HttpReply session = signin("me@example.com");
  const std::string access = session.json["accessToken"];

  // The access token lives 900 seconds: at 14 minutes it works, at 16 it does not.
  s().advance(14min);
  EXPECT_EQ(user(access).status, 200);
  s().advance(2min);
  expect_refusal(user(access), 401, "Unauthorized");

  const HttpReply renewed = s().auth("refresh", {{"refreshToken", session.json["refreshToken"]}});
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(user(renewed.json["accessToken"]).status, 200);

  // Log-out with an expired token ends its session: the refresh token dies with it.
  s().advance(16min);
  // The token is long expired, yet log-out still accepts it to find and end its session.
  const HttpReply out = s().auth("logout", json::object(), renewed.json["accessToken"]);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.json["success"], true);
  EXPECT_EQ(s().auth("refresh", {{"refreshToken", renewed.json["refreshToken"]}}).status, 401);
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM sessions WHERE revoke_reason = 'logout'"), 1);

  expect_refusal(s().auth("logout", json::object()), 401, "Unauthorized");
  std::string forged = renewed.json["accessToken"];
  // Changes the last character, A to B and anything else to A, so the token no longer matches any
  // the service issued.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  expect_refusal(s().auth("logout", json::object(), forged), 401, "Unauthorized");
}

TEST_P(AccountApiTest, AVerifiedSessionOutlivesTheShortTokens) {
  const std::string access = create_account("me@example.com");
  // Six hours on, the token from verify still works, where a sign-in's lasts 15 minutes; a week
  // later it has ended.
  s().advance(6h);
  EXPECT_EQ(user(access).status, 200) << "a newly verified user is not sent away";
  s().advance(7 * 24h);
  EXPECT_EQ(user(access).status, 401);
  // Verification made a session of its own kind.
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM sessions WHERE kind = 'verification'"), 1);
}

TEST_P(AccountApiTest, CodesExpireAndRunOutOfAttempts) {
  ASSERT_EQ(s().auth("signup", {{"email", "me@example.com"}, {"password", kPassword}}).status, 200);
  const std::string code = s().last_code_to("me@example.com");
  // Sixteen minutes takes the code past its life.
  s().advance(16min);
  expect_refusal(s().auth("verify", {{"email", "me@example.com"}, {"code", code}}), 400,
                 "Invalid or expired verification code");

  ASSERT_EQ(s().auth("resend", {{"email", "me@example.com"}}).status, 200);
  const std::string fresh = s().last_code_to("me@example.com");
  const std::string wrong = fresh == "000000" ? "111111" : "000000";
  // Five wrong codes use up the new code's attempts, so the right code is refused afterwards.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s().auth("verify", {{"email", "me@example.com"}, {"code", wrong}}).status, 400);
  }
  expect_refusal(s().auth("verify", {{"email", "me@example.com"}, {"code", fresh}}), 400,
                 "Invalid or expired verification code");
  // The account stays unverified.
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM users WHERE verified_at IS NULL"), 1);
}

TEST_P(AccountApiTest, ResendAnswersAlikeForEveryAddressAndIsRateLimited) {
  ASSERT_EQ(s().auth("signup", {{"email", "me@example.com"}, {"password", kPassword}}).status, 200);
  // Within the first minute after the sign-up's mail a resend is refused with its own text.
  expect_refusal(s().auth("resend", {{"email", "me@example.com"}}), 429,
                 "Please wait before requesting another code");
  s().advance(61s);
  const HttpReply waiting = s().auth("resend", {{"email", "me@example.com"}});
  const HttpReply unknown = s().auth("resend", {{"email", "nobody@example.com"}});
  EXPECT_EQ(waiting.status, 200);
  // A waiting address and an unknown one get the same body.
  EXPECT_EQ(waiting.body, unknown.body);
  EXPECT_EQ(s().mails().size(), 2u) << "only the waiting account gets mail";
  const HttpReply limited = s().auth("resend", {{"email", "me@example.com"}});
  EXPECT_EQ(limited.status, 429);
  // Right after a mail the address must wait the full 60 seconds.
  EXPECT_EQ(limited.headers.at("retry-after"), "60");
  expect_refusal(s().auth("resend", {{"email", "bad"}}), 400, "Enter a valid email");
}

TEST_P(AccountApiTest, PasswordChangeKeepsThisSessionAndEndsTheOthers) {
  create_account("me@example.com");
  const HttpReply here = signin("me@example.com");
  // A second sign-in stands for another device.
  const HttpReply elsewhere = signin("me@example.com");
  const std::string token = here.json["accessToken"];

  const auto change = [&](const std::string& current, const std::string& next) {
    return s().auth("changepassword", {{"currentPassword", current}, {"newPassword", next}}, token);
  };
  expect_refusal(change("wrong-one", "brand-new-1"), 400, "Current password is incorrect");
  expect_refusal(change(kPassword, "short"), 400, "Password must be at least 6 characters");
  // Without a token the change is refused as unauthorized, whatever the passwords.
  expect_refusal(
      s().auth("changepassword", {{"currentPassword", kPassword}, {"newPassword", "brand-new-1"}}),
      401, "Unauthorized");

  const HttpReply changed = change(kPassword, "brand-new-1");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json["message"], "Password changed successfully");
  // The changing session keeps its access and refresh tokens; the other session loses both, and
  // only the new password signs in.
  EXPECT_EQ(user(token).status, 200);
  EXPECT_EQ(s().auth("refresh", {{"refreshToken", here.json["refreshToken"]}}).status, 200);
  EXPECT_EQ(user(elsewhere.json["accessToken"]).status, 401);
  EXPECT_EQ(s().auth("refresh", {{"refreshToken", elsewhere.json["refreshToken"]}}).status, 401);
  EXPECT_EQ(signin("me@example.com").status, 401);
  EXPECT_EQ(signin("me@example.com", "brand-new-1").status, 200);
}

TEST_P(AccountApiTest, RecoveryResetsThePasswordWithAMailedCode) {
  create_account("me@example.com");
  const HttpReply old_session = signin("me@example.com");
  // Past the mail wait after the verification mail.
  s().advance(61s);

  const HttpReply unknown = s().auth("forgotpassword", {{"email", "nobody@example.com"}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.json["message"], "Recovery code sent to your email");
  // Counted after the unknown address's request, so only the known one's mail is measured.
  const std::size_t mails_before = s().mails().size();
  const HttpReply known = s().auth("forgotpassword", {{"email", "me@example.com"}});
  // One body for both, so the answer alone does not tell whether the address has an account.
  EXPECT_EQ(known.body, unknown.body) << "the answer tells nothing about the address";
  ASSERT_EQ(s().mails().size(), mails_before + 1);
  const std::string code = s().last_code_to("me@example.com");
  expect_refusal(s().auth("forgotpassword", {{"email", "me@"}}), 400, "Enter a valid email");

  const auto reset = [&](const std::string& email, const std::string& c,
                         const std::string& password) {
    return s().auth("resetpassword", {{"email", email}, {"code", c}, {"newPassword", password}});
  };
  // A wrong code, an unknown address and a short password each fail, and none of them uses up the
  // code, since it still resets the password afterwards.
  expect_refusal(reset("me@example.com", code == "000000" ? "111111" : "000000", "recovered-1"),
                 400, "Invalid or expired recovery code");
  expect_refusal(reset("nobody@example.com", code, "recovered-1"), 400,
                 "Invalid or expired recovery code");
  expect_refusal(reset("me@example.com", code, "tiny"), 400,
                 "Password must be at least 6 characters");

  const HttpReply done = reset("me@example.com", code, "recovered-1");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json["message"], "Password reset successfully");
  // The reset ends the sessions made before it.
  EXPECT_EQ(s().auth("refresh", {{"refreshToken", old_session.json["refreshToken"]}}).status, 401);
  EXPECT_EQ(signin("me@example.com", "recovered-1").status, 200);
  EXPECT_EQ(reset("me@example.com", code, "again-1234").status, 400) << "a code works once";
}

// How long a recovery request takes to be answered tells nothing of whether the address has
// an account: an unknown address's request writes to the database and the outbox as a known
// one's does, and keeps nothing.
TEST_P(AccountApiTest, RecoveryTakesAsLongForKnownAndUnknownAddresses) {
  using clock = std::chrono::steady_clock;
  // Limits off, so 600 requests from one client are not refused and no bucket row is written for
  // either address.
  start({{"accounts", {{"rateLimits", {{"enabled", false}}}}}});
  create_account("known@example.com");
  const auto answer_time = [&](const std::string& email) {
    const auto started = clock::now();
    const HttpReply reply = s().auth("forgotpassword", {{"email", email}});
    const double ms = std::chrono::duration<double, std::milli>(clock::now() - started).count();
    EXPECT_EQ(reply.status, 200) << reply.body;
    return ms;
  };
  // Side by side, so that the machine's own ups and downs fall on both alike, each first in
  // every other pair; enough pairs that a busy machine's noise (a test run beside others)
  // leaves the median well inside the bound.
  constexpr int kPairs = 300;
  std::vector<double> differences, unknown;
  for (int i = 0; i < kPairs; ++i) {
    double k = 0, u = 0;
    // Each address goes first in every other pair, so any cost of going first falls on both alike.
    if (i % 2 == 0) {
      k = answer_time("known@example.com");
      u = answer_time("nobody@example.com");
    } else {
      u = answer_time("nobody@example.com");
      k = answer_time("known@example.com");
    }
    differences.push_back(k - u);
    unknown.push_back(u);
  }
  // For an even count this takes the upper middle: 300 values give index 150.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double difference = median(differences), base = median(unknown);
  std::printf("recovery answer: unknown address %.2f ms, known one %+.3f ms (medians; %s)\n", base,
              difference, test::load_average_text().c_str());
  // The bound is 0.25 ms plus a tenth of the unknown address's median, e.g. 0.25 + 0.1 × 20 = 2.25
  // ms for a 20 ms answer.
  EXPECT_LT(std::abs(difference), 0.25 + 0.1 * base)
      << "a known address takes " << difference << " ms longer than an unknown one (" << base
      << " ms)";
  // One mail from create_account plus one per pair.
  EXPECT_GE(s().mails().size(), kPairs + 1u) << "the known address got every code";
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM rate_buckets"), 0) << "nothing kept for the unknown";
}

// The three requests that mail a code, as a client that has just made them waits for them: a
// new address's sign-up, a resend for a waiting one and a recovery for a verified one.
struct MailingRequests {
  static constexpr const char* kNew = "new@example.com";
  static constexpr const char* kWaiting = "waiting@example.com";
  static constexpr const char* kKnown = "known@example.com";
  // One request on each path that mails a code: the new address signs up, the waiting one asks for
  // a resend, the known one asks for recovery.
  std::vector<std::pair<std::string, json>> requests = {
      {"signup", {{"email", kNew}, {"password", kPassword}}},
      {"resend", {{"email", kWaiting}}},
      {"forgotpassword", {{"email", kKnown}}}};
};

// A sign-up, resend or recovery is answered once what it promises is stored and mailed. With the
// tables held by another connection, the answer waits for them; held past SQLite's busy wait, it
// is an error, and nothing of it was kept.
TEST_P(AccountApiTest, AnAnswerComesOnceItsCodeIsStoredAndMailed) {
  using clock = std::chrono::steady_clock;
  // Limits off, so the requests of both rounds are not refused for coming too soon.
  start({{"accounts", {{"rateLimits", {{"enabled", false}}}}}});
  create_account(MailingRequests::kKnown);
  ASSERT_EQ(
      s().auth("signup", {{"email", MailingRequests::kWaiting}, {"password", kPassword}}).status,
      200);
  const MailingRequests mailing;
  // Holds the tables from another connection for how_long while the three requests run in threads,
  // then commits; returns each reply and when it came, when the lock was let go, and the mail and
  // code counts from before.
  const auto hold = [&](std::chrono::seconds how_long, const char* what) {
    SCOPED_TRACE(what);
    const std::size_t mails_before = s().mails().size();
    const long long codes_before = s().count("SELECT COUNT(*) FROM one_time_codes");
    auto holder = s().database();
    // BEGIN IMMEDIATE takes SQLite's write lock at once; on PostgreSQL an exclusive lock on the
    // three tables blocks their writers.
    if (GetParam() == Backend::sqlite) {
      *holder << "BEGIN IMMEDIATE";
    } else {
      *holder << "BEGIN";
      *holder << "LOCK TABLE users, pending_signups, one_time_codes IN EXCLUSIVE MODE";
    }
    std::vector<HttpReply> replies(mailing.requests.size());
    std::vector<clock::time_point> answered(mailing.requests.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < mailing.requests.size(); ++i) {
      // Each thread writes only its own slot, so the vectors need no lock; the joins make the
      // results visible.
      clients.emplace_back([&, i] {
        replies[i] = s().auth(mailing.requests[i].first, mailing.requests[i].second);
        answered[i] = clock::now();
      });
    }
    std::this_thread::sleep_for(how_long);
    const auto released = clock::now();
    *holder << "COMMIT";
    for (auto& client : clients) client.join();
    return std::tuple{replies, answered, released, mails_before, codes_before};
  };

  {
    const auto [replies, answered, released, mails_before, codes_before] =
        hold(3s, "held for a moment");
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].status, 200) << mailing.requests[i].first << ": " << replies[i].body;
      // No answer may come before the release, since an answer means its code was stored, which
      // the lock held back.
      EXPECT_GE(answered[i], released) << mailing.requests[i].first << " answered under the lock";
    }
    EXPECT_EQ(s().mails().size(), mails_before + 3);
    // Only the recovery adds a one_time_codes row; the sign-up and the resend keep their codes in
    // pending_signups.
    EXPECT_EQ(s().count("SELECT COUNT(*) FROM one_time_codes"), codes_before + 1);
    EXPECT_FALSE(s().last_code_to(MailingRequests::kNew).empty());
  }
  if (GetParam() != Backend::sqlite) return;  // PostgreSQL waits for a lock as long as it takes

  // Past the mail wait left by the first round.
  s().advance(61s);
  const auto waiting_code = [&] {
    auto sql = s().database();
    std::string hash;
    *sql << "SELECT p.code_hash FROM pending_signups p JOIN users u ON u.id = p.user_id "
            "WHERE u.email = 'waiting@example.com'",
        soci::into(hash);
    return hash;
  };
  const std::string code_before = waiting_code();
  const long long signups_before = s().count("SELECT COUNT(*) FROM pending_signups");
  const auto [replies, answered, released, mails_before, codes_before] =
      hold(12s, "held past the busy wait");
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // Each failure is answered as a server error, never 200.
    EXPECT_GE(replies[i].status, 500) << mailing.requests[i].first << ": " << replies[i].body;
  }
  EXPECT_EQ(s().mails().size(), mails_before) << "no mail for what was not stored";
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM one_time_codes"), codes_before);
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM pending_signups"), signups_before);
  // The failed resend left the stored code alone, so the code already mailed still verifies.
  EXPECT_EQ(waiting_code(), code_before) << "the waiting sign-up keeps the code it was mailed";
}

// What each of the mailing requests promised, asked of the database and the outbox.
struct Kept {
  // Whether a pending sign-up row exists for the address.
  bool stored = false;
  // Whether a code for the address reached the outbox.
  bool mailed = false;
};

class AccountFaultTest : public AccountApiTest {
 protected:
  void SetUp() override {
    // Needs a private tmpfs for the data folder, which can be filled or made read-only, and skips
    // without one; 8 << 20 bytes makes an 8 MiB folder.
    if (const auto why = testing::PrivateTmpfs::unavailable()) GTEST_SKIP() << *why;
    // The rules stay on, so that a request refused by the fault is seen to leave its address's
    // mail limit untouched; one client may make all the sign-ups.
    start({{"accounts",
            {{"rateLimits",
              {{"signupClient", {{"limit", 1000}}},
               {"recoveryClient", {{"limit", 1000}}},
               {"verifyClient", {{"limit", 1000}}}}}}}},
          8 << 20);
  }

  // stored asks for a pending sign-up row joined to the user with this address; mailed asks for a
  // code in a mail to it.
  Kept signup_kept(const std::string& email) {
    return {s().count("SELECT COUNT(*) FROM pending_signups p JOIN users u ON u.id = p.user_id "
                      "WHERE u.email = '" +
                      email + "'") > 0,
            !s().last_code_to(email).empty()};
  }

  // Sign-ups of new addresses under a fault of the data folder: every one answered 200 is
  // stored with its mail written; the others are answered as failures. Once the fault is gone,
  // a resend mails every stored sign-up whose mail was lost, and its code verifies it; one that
  // was not stored is simply made again.
  void sign_up_under(const char* fault, const std::function<void()>& inject,
                     const std::function<void()>& lift) {
    constexpr int kSignups = 30;
    s().advance(61s);  // past the mail limit of the account made before
    // The fault is in place before the first sign-up, so every request meets it.
    inject();
    std::vector<std::string> answered, refused;
    for (int i = 0; i < kSignups; ++i) {
      const std::string email = "user" + std::to_string(i) + "@example.com";
      const HttpReply reply = s().auth("signup", {{"email", email}, {"password", kPassword}});
      if (reply.status == 200) {
        answered.push_back(email);
      } else {
        EXPECT_GE(reply.status, 500) << reply.body;
        refused.push_back(email);
      }
    }
    // A recovery under the fault as well: if answered 200, its code must be stored and mailed.
    const HttpReply recovery = s().auth("forgotpassword", {{"email", "known@example.com"}});
    lift();  // nothing more is asked of the service until the figures are in
    int stored = 0, mailed = 0;
    std::vector<std::string> unmailed, unstored;
    for (int i = 0; i < kSignups; ++i) {
      const std::string email = "user" + std::to_string(i) + "@example.com";
      const Kept kept = signup_kept(email);
      stored += kept.stored;
      mailed += kept.mailed;
      // Kept but not mailed: the row survived while the mail was lost, which a resend mends below.
      if (kept.stored && !kept.mailed) unmailed.push_back(email);
      if (!kept.stored) unstored.push_back(email);
    }
    // A 200 promises both the row and the mail.
    for (const std::string& email : answered) {
      const Kept kept = signup_kept(email);
      EXPECT_TRUE(kept.stored && kept.mailed) << email << " was answered 200 and lost";
    }
    if (recovery.status == 200) {
      // The recovery's code is the only one_time_codes row.
      EXPECT_EQ(s().count("SELECT COUNT(*) FROM one_time_codes"), 1);
      EXPECT_FALSE(s().last_code_to("known@example.com").empty());
    }
    std::printf("%s, %s: %d sign-ups answered 200, %zu failed; %d stored, %d mailed%s\n", fault,
                GetParam() == Backend::sqlite ? "SQLite" : "PostgreSQL", int(answered.size()),
                refused.size(), stored, mailed, recovery.status == 200 ? "" : "; recovery failed");
    // A kept row whose mail was lost must be logged as account_mail_failed at error level.
    if (!unmailed.empty()) {
      EXPECT_NE(s().log_text().find(R"("event":"account_mail_failed","level":"error")"),
                std::string::npos)
          << "a stored code whose mail was lost is an error";
    }

    // At once: what failed mailed nothing, so it counts against no mail limit.
    for (const std::string& email : unmailed) {
      // No mail went out, so no mail wait was started and the resend is taken at once; its code
      // verifies the sign-up.
      ASSERT_EQ(s().auth("resend", {{"email", email}}).status, 200) << email;
      const HttpReply verified =
          s().auth("verify", {{"email", email}, {"code", s().last_code_to(email)}});
      EXPECT_EQ(verified.status, 200) << email << ": " << verified.body;
    }
    for (const std::string& email : unstored) {
      // A sign-up that was not stored can be made again as if new.
      EXPECT_EQ(s().auth("signup", {{"email", email}, {"password", kPassword}}).status, 200);
      EXPECT_FALSE(s().last_code_to(email).empty());
    }
  }
};

TEST_P(AccountFaultTest, NothingAnsweredAsDoneIsLostWhenTheDataFolderIsFull) {
  create_account("known@example.com");
  sign_up_under(
      "full data folder", [&] { s().data_folder().fill(); }, [&] { s().data_folder().unfill(); });
}

TEST_P(AccountFaultTest, NothingAnsweredAsDoneIsLostWhenTheDataFolderIsReadOnly) {
  create_account("known@example.com");
  sign_up_under(
      "read-only data folder", [&] { s().data_folder().set_read_only(true); },
      [&] { s().data_folder().set_read_only(false); });
}

// The service is killed while clients sign up: every sign-up it answered is stored with its mail,
// and verifies once the service is back.
TEST_P(AccountApiTest, NothingAnsweredAsDoneIsLostWhenTheServiceIsKilled) {
  // Limits off, so four clients signing up as fast as they can are never refused.
  start({{"accounts", {{"rateLimits", {{"enabled", false}}}}}});
  constexpr int kClients = 4;
  // The service is killed only after 24 sign-ups were answered, so there is enough to check.
  constexpr std::size_t kBeforeKill = 24;
  std::mutex mutex;
  std::condition_variable enough;
  std::vector<std::string> answered;
  std::atomic<int> unanswered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      // Each client signs up fresh addresses until a request fails or throws.
      for (int i = 0;; ++i) {
        const std::string email = "c" + std::to_string(t) + "-" + std::to_string(i) + "@x.example";
        try {
          if (s().auth("signup", {{"email", email}, {"password", kPassword}}).status != 200) break;
        } catch (const std::exception&) {
          ++unanswered;  // the service died under it
          break;
        }
        // answered is shared by the four clients and the waiting thread, so it is guarded by the
        // mutex, and each answer wakes the waiter.
        std::lock_guard lock(mutex);
        answered.push_back(email);
        enough.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    // Waits at most 60 seconds for 24 answers and fails the test if fewer come.
    ASSERT_TRUE(enough.wait_for(lock, 60s, [&] { return answered.size() >= kBeforeKill; }));
  }
  // Killed at once, with no chance to finish what is in flight.
  s().kill_hard();
  for (auto& client : clients) client.join();

  int stored = 0, mailed = 0;
  for (const std::string& email : answered) {
    const bool has_row =
        s().count(
            "SELECT COUNT(*) FROM pending_signups p JOIN users u ON u.id = p.user_id "
            "WHERE u.email = '" +
            email + "'") > 0;
    const bool has_mail = !s().last_code_to(email).empty();
    stored += has_row;
    mailed += has_mail;
    EXPECT_TRUE(has_row && has_mail) << email << " was answered 200 and lost";
  }
  std::printf(
      "kill -9, %s: %zu sign-ups answered 200 (%d cut off unanswered); %d stored, %d "
      "mailed\n",
      GetParam() == Backend::sqlite ? "SQLite" : "PostgreSQL", answered.size(), unanswered.load(),
      stored, mailed);
  // After the restart each answered sign-up's mailed code must verify.
  s().restart();
  for (const std::string& email : answered) {
    EXPECT_EQ(s().auth("verify", {{"email", email}, {"code", s().last_code_to(email)}}).status, 200)
        << email;
  }
}

// With the database server stopped, a sign-up, resend or recovery is answered as the failure it
// is, even with the rate limits (which would have met the stopped server first) switched off.
TEST(AccountDatabaseDown, AMailingRequestIsNotAnsweredAsDone) {
  testing::ServiceOptions options;
  options.backend = Backend::postgresql;
  options.postgresql = cluster().create_database("down" + std::to_string(::getpid()));
  options.extra_config = {{"accounts", {{"rateLimits", {{"enabled", false}}}}}};
  ServiceProcess service(options);
  // A verified known address and a waiting one, so each mailing request finds its account.
  ASSERT_EQ(
      service.auth("signup", {{"email", MailingRequests::kKnown}, {"password", kPassword}}).status,
      200);
  ASSERT_EQ(service
                .auth("verify", {{"email", MailingRequests::kKnown},
                                 {"code", service.last_code_to(MailingRequests::kKnown)}})
                .status,
            200);
  ASSERT_EQ(service.auth("signup", {{"email", MailingRequests::kWaiting}, {"password", kPassword}})
                .status,
            200);
  const std::size_t mails_before = service.mails().size();
  const MailingRequests mailing;
  // Stops the database server under the running service.
  cluster().stop();
  int answered = 0;
  for (const auto& [operation, body] : mailing.requests) {
    const HttpReply reply = service.auth(operation, body);
    // Each mailing request is answered 503 with a Retry-After header.
    EXPECT_EQ(reply.status, 503) << operation << ": " << reply.body;
    EXPECT_EQ(reply.headers.count("retry-after"), 1u) << operation;
    answered += reply.status == 200;
  }
  // The cluster runs again before the checks that read the database.
  cluster().start();
  std::printf("PostgreSQL stopped: %d of %zu mailing requests answered 200; %zu mails written\n",
              answered, mailing.requests.size(), service.mails().size() - mails_before);
  EXPECT_EQ(service.mails().size(), mails_before);
  // The new address's sign-up stored no user.
  EXPECT_EQ(service.count("SELECT COUNT(*) FROM users WHERE email = 'new@example.com'"), 0);

  // Back again: the pool replaces the connections the stop ended, at most one "busy" each.
  for (const auto& [operation, body] : mailing.requests) {
    HttpReply reply = service.auth(operation, body);
    // Up to eight retries, as a pooled connection the stop ended may answer busy once.
    for (int i = 0; i < 8 && reply.status == 503; ++i) reply = service.auth(operation, body);
    EXPECT_EQ(reply.status, 200) << operation << ": " << reply.body;
  }
  // Back again, each request mails exactly once.
  EXPECT_EQ(service.mails().size(), mails_before + 3);
}

TEST_P(AccountApiTest, AnAccountCanDeleteOnlyItself) {
  create_account("other@example.com");
  // The other account's id, read through a session of its own.
  const std::string other_id = user(signin("other@example.com").json["accessToken"]).json["id"];
  create_account("me@example.com");
  const HttpReply session = signin("me@example.com");
  const std::string token = session.json["accessToken"];
  const std::string id = user(token).json["id"];

  // A valid token naming another account's id is refused with 403.
  expect_refusal(s().call("DELETE", "/api/auth/account/" + other_id + "?v=1", std::nullopt, token),
                 403, "You can only delete your own account");
  expect_refusal(s().call("DELETE", "/api/auth/account/" + id + "?v=1"), 401, "Unauthorized");

  const HttpReply deleted =
      s().call("DELETE", "/api/auth/account/" + id + "?v=1", std::nullopt, token);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.json["message"], "Account deleted");
  EXPECT_EQ(user(token).status, 401);
  EXPECT_EQ(s().auth("refresh", {{"refreshToken", session.json["refreshToken"]}}).status, 401);
  // Only the other account is left.
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM sessions WHERE user_id = '" + id + "'"), 0);
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM one_time_codes"), 0);
  EXPECT_EQ(signin("me@example.com").status, 401);
}

TEST_P(AccountApiTest, SignInIsRateLimitedPerAddressAndPerClient) {
  create_account("me@example.com");
  // Ten wrong passwords fill the address's sign-in limit, so the eleventh attempt is held even
  // with the right password.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(signin("me@example.com", "wrong-password").status, 401);
  const HttpReply limited = signin("me@example.com");
  expect_refusal(limited, 429, "Too many attempts, please try again later");
  EXPECT_GT(std::stoi(limited.headers.at("retry-after")), 0);
  // Fifteen minutes ends the window.
  s().advance(15min);
  EXPECT_EQ(signin("me@example.com").status, 200) << "the window has passed";

  // Thirty attempts in five minutes from one client, whatever the addresses.
  for (int i = 0; i < 29; ++i) signin("user" + std::to_string(i) + "@example.com");
  // The sign-in after the window plus these twenty-nine make thirty from this client within five
  // minutes, so this one, the thirty-first, is held.
  expect_refusal(signin("me@example.com"), 429, "Too many attempts, please try again later");
}

TEST_P(AccountApiTest, VerificationAndRecoveryAreRateLimited) {
  ASSERT_EQ(s().auth("signup", {{"email", "me@example.com"}, {"password", kPassword}}).status, 200);
  // After ten attempts, the eleventh is held by the limit even with the right code.
  for (int i = 0; i < 10; ++i)
    s().auth("verify", {{"email", "me@example.com"}, {"code", "12345x"}});
  expect_refusal(s().auth("verify", {{"email", "me@example.com"},
                                     {"code", s().last_code_to("me@example.com")}}),
                 429, "Too many attempts, please try again later");

  // Ten reset attempts with a wrong code; the eleventh is held the same way.
  for (int i = 0; i < 10; ++i) {
    s().auth("resetpassword",
             {{"email", "me@example.com"}, {"code", "000000"}, {"newPassword", "whatever-1"}});
  }
  expect_refusal(
      s().auth("resetpassword",
               {{"email", "me@example.com"}, {"code", "000000"}, {"newPassword", "whatever-1"}}),
      429, "Too many attempts, please try again later");
}

// Strangers failing at an address, each from a client of their own, do not keep its owner out:
// a client that has failed too often is held, and everyone only once all failures together reach
// a looser ceiling.
TEST_P(AccountApiTest, StrangersFailingAtAnAddressDoNotLockItsOwnerOut) {
  // Trusting loopback lets each call name its client; the address-wide sign-in ceiling is raised
  // to 21.
  start({{"trustedProxies", {"127.0.0.1/32"}},
         {"accounts", {{"rateLimits", {{"signinAddress", {{"limit", 21}}}}}}}});
  const std::string owner = "203.0.113.10";
  const auto stranger = [](int i) { return "198.51.100." + std::to_string(i + 1); };
  create_account("me@example.com");
  const auto signin_from = [&](const std::string& client, const std::string& password) {
    return s().auth_from(client, "signin", {{"email", "me@example.com"}, {"password", password}});
  };

  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(signin_from(stranger(i), "wrong-password").status, 401);
  }
  EXPECT_EQ(signin_from(owner, kPassword).status, 200) << "ten strangers failed, not the owner";

  // One client that keeps failing is held, its right password too.
  const std::string guesser = "192.0.2.99";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(signin_from(guesser, "wrong-password").status, 401);
  // The guesser's eleventh attempt is held even with the right password, while the owner, another
  // client, is not.
  expect_refusal(signin_from(guesser, kPassword), 429, "Too many attempts, please try again later");
  EXPECT_EQ(signin_from(owner, kPassword).status, 200);

  // Twenty-one failures in all, from anywhere, hold the address for everyone.
  EXPECT_EQ(signin_from(stranger(10), "wrong-password").status, 401);
  // Ten strangers and ten from the guesser made twenty failures, and one more stranger the
  // twenty-first, so the owner is now held too.
  expect_refusal(signin_from(owner, kPassword), 429, "Too many attempts, please try again later");
  // Once the window has passed, the owner gets in again.
  s().advance(15min);
  EXPECT_EQ(signin_from(owner, kPassword).status, 200);

  // Verification: strangers' wrong codes leave the owner's code working.
  ASSERT_EQ(s().auth_from(owner, "signup", {{"email", "new@example.com"}, {"password", kPassword}})
                .status,
            200);
  const std::string code = s().last_code_to("new@example.com");
  const std::string wrong = code == "000000" ? "111111" : "000000";
  // Ten wrong codes, one from each of ten clients; unlike five wrong codes from one client, they
  // leave the owner's code working.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(s().auth_from(stranger(i), "verify", {{"email", "new@example.com"}, {"code", wrong}})
                  .status,
              400);
  }
  const HttpReply verified =
      s().auth_from(owner, "verify", {{"email", "new@example.com"}, {"code", code}});
  EXPECT_EQ(verified.status, 200) << verified.body;

  // Recovery likewise.
  s().advance(61s);
  ASSERT_EQ(s().auth_from(owner, "forgotpassword", {{"email", "me@example.com"}}).status, 200);
  const std::string reset_code = s().last_code_to("me@example.com");
  const std::string reset_wrong = reset_code == "000000" ? "111111" : "000000";
  // Ten strangers' wrong recovery codes likewise leave the right one working.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(
        s().auth_from(
               stranger(i), "resetpassword",
               {{"email", "me@example.com"}, {"code", reset_wrong}, {"newPassword", "stranger-1"}})
            .status,
        400);
  }
  const HttpReply reset = s().auth_from(
      owner, "resetpassword",
      {{"email", "me@example.com"}, {"code", reset_code}, {"newPassword", "recovered-1"}});
  EXPECT_EQ(reset.status, 200) << reset.body;
}

// A sign-in whose account is deleted while its password hashes (here, while another connection
// holds the deletion uncommitted) is refused like a wrong password, never failed.
TEST_P(AccountApiTest, SignInRacingTheAccountsDeletionIsRefused) {
  // Limits off, so three rounds of sign-ins are not counted.
  start({{"accounts", {{"rateLimits", {{"enabled", false}}}}}});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string email = "gone" + std::to_string(round) + "@example.com";
    create_account(email);
    const std::string id = user(signin(email).json["accessToken"]).json["id"];
    auto holder = s().database();
    // foreign_keys = ON switches on SQLite's foreign-key checks for this connection, which are off
    // unless asked for.
    if (GetParam() == Backend::sqlite) {
      *holder << "PRAGMA foreign_keys = ON";
      *holder << "BEGIN IMMEDIATE";
    } else {
      *holder << "BEGIN";
    }
    *holder << "DELETE FROM users WHERE id = :id", soci::use(id);
    HttpReply reply;
    std::thread signing([&] { reply = signin(email); });
    std::this_thread::sleep_for(1500ms);  // it has read the account by now and waits
    *holder << "COMMIT";
    signing.join();
    // After the commit the account is gone, so the sign-in is refused as if its password were
    // wrong.
    expect_refusal(reply, 401, "Invalid email or password");
    EXPECT_EQ(s().count("SELECT COUNT(*) FROM sessions WHERE user_id = '" + id + "'"), 0);
  }
  // No request was logged as failed.
  EXPECT_EQ(s().log_text().find("account_request_failed"), std::string::npos);
}

TEST_P(AccountApiTest, UnknownOperationsAndVersionsAreRefused) {
  EXPECT_EQ(s().call("POST", "/api/auth/nothing?v=1", json::object()).status, 404);
  // A GET on an operation served by POST is answered 405.
  EXPECT_EQ(s().call("GET", "/api/auth/signin?v=1").status, 405);
  expect_refusal(s().call("POST", "/api/auth/signin?v=2", json::object()), 400,
                 "Unsupported API version");
  const HttpReply answer = s().auth("signin", json::object());
  // Even a refused sign-in is marked no-store.
  EXPECT_EQ(answer.headers.at("cache-control"), "no-store");
}

TEST_P(AccountApiTest, TheIpEndpointCanRequireASignedInCaller) {
  start({{"ip", {{"requireAccessToken", true}}}});
  EXPECT_EQ(s().call("GET", "/api/ip").status, 401);
  // A malformed token is refused like a missing one.
  EXPECT_EQ(s().call("GET", "/api/ip", std::nullopt, "not-a-token").status, 401);
  create_account("me@example.com");
  const HttpReply session = signin("me@example.com");
  EXPECT_EQ(s().call("GET", "/api/ip", std::nullopt, session.json["accessToken"]).status, 200);
  s().auth("logout", json::object(), session.json["accessToken"]);
  EXPECT_EQ(s().call("GET", "/api/ip", std::nullopt, session.json["accessToken"]).status, 401)
      << "a revoked session's token no longer opens the endpoint";
}

// Argon2id runs on a lane of its own: however many sign-ins hash, the I/O thread answers the IP
// endpoint at once; once the lane's queue is full, a sign-in is answered "busy" with
// "Retry-After" at once instead of waiting for a slot. Each hash takes some 64 MiB, slow enough
// that the burst's sign-ins all arrive while the first still hashes, and that an I/O thread held
// by a hash would stand far above a loaded machine's noise.
TEST(AccountLanes, HashingNeverHoldsTheIoThreadAndAFullQueueIsAnsweredBusy) {
  using clock = std::chrono::steady_clock;
  testing::ServiceOptions options;
  // One I/O thread and one hashing thread with room for two waiting jobs; a four-pass 64 MiB hash
  // makes each sign-in slow enough to measure.
  options.extra_config = {{"threads", 1},
                          {"lanes", {{"hashing", {{"threads", 1}, {"queueLimit", 2}}}}},
                          {"accessLog", false},
                          {"accounts",
                           {{"passwordHash", {{"opsLimit", 4}, {"memLimitKiB", 65536}}},
                            {"rateLimits", {{"enabled", false}}}}}};
  ServiceProcess service(options);
  const auto signin = [&](int i) {
    return service.auth("signin", {{"email", "user" + std::to_string(i) + "@example.com"},
                                   {"password", kPassword}});
  };
  // A sign-in alone (an unknown address hashes all the same).
  const auto alone_started = clock::now();
  // An unknown address hashes all the same, so this is one whole hash's time.
  ASSERT_EQ(signin(0).status, 401);
  const auto alone = clock::now() - alone_started;
  // The lane's thread answers that sign-in before its job has quite ended; on a busy machine
  // it may wait for a processor in between, and a burst sent then finds one place fewer. A
  // whole hash's time later it is long idle.
  std::this_thread::sleep_for(alone);

  constexpr int kBurst = 8;
  std::vector<HttpReply> replies(kBurst);
  std::atomic<int> finished{0};
  std::vector<std::thread> clients;
  // Eight sign-ins at once: one hashes, two wait, and the rest find the queue full.
  for (int i = 0; i < kBurst; ++i) {
    clients.emplace_back([&, i] {
      replies[i] = signin(i + 1);
      ++finished;
    });
  }
  std::vector<clock::duration> ip_times;
  // While the burst runs the IP endpoint is asked every 5 ms; its answer time shows whether the
  // I/O thread is held.
  while (finished < kBurst) {
    const auto started = clock::now();
    EXPECT_EQ(service.call("GET", "/api/ip").status, 200);
    ip_times.push_back(clock::now() - started);
    std::this_thread::sleep_for(5ms);
  }
  for (auto& client : clients) client.join();

  int answered = 0, busy = 0;
  std::string statuses;
  for (const HttpReply& reply : replies) {
    statuses += std::to_string(reply.status) + " ";
    if (reply.status == 401) ++answered;
    if (reply.status == 503) {
      ++busy;
      EXPECT_EQ(reply.headers.count("retry-after"), 1u);
      EXPECT_EQ(reply.json.value("msg", ""), "The service is busy, please try again in a moment");
    }
  }
  // Every reply is either the hash's outcome, 401, or busy, 503.
  EXPECT_EQ(answered + busy, kBurst) << "statuses " << statuses;
  EXPECT_GE(answered, 3) << "one hashing and two queued are answered; statuses " << statuses;
  EXPECT_GE(busy, 1) << "the rest are told to come back; statuses " << statuses;
  ASSERT_FALSE(ip_times.empty());
  std::sort(ip_times.begin(), ip_times.end());
  const auto median = ip_times[ip_times.size() / 2];
  // The median IP answer must take under a quarter of one sign-in, e.g. under 50 ms when a sign-in
  // takes 200 ms.
  EXPECT_LT(median, alone / 4) << "median "
                               << std::chrono::duration<double, std::milli>(median).count()
                               << " ms, one sign-in "
                               << std::chrono::duration<double, std::milli>(alone).count() << " ms";
}

TEST(AccountMail, GoesOverSmtpWhenConfigured) {
  testing::FakeSmtpServer smtp;
  testing::ServiceOptions options;
  // requireTls false lets the service speak plain SMTP to the local fake server.
  options.extra_config = {{"accounts",
                           {{"mail",
                             {{"from", "Kestrilo <no-reply@kestrilo.example>"},
                              {"smtp",
                               {{"url", "smtp://127.0.0.1:" + std::to_string(smtp.port())},
                                {"requireTls", false}}}}}}}};
  ServiceProcess service(options);
  ASSERT_EQ(service.auth("signup", {{"email", "me@example.com"}, {"password", kPassword}}).status,
            200);
  const auto mails = smtp.wait_for(1);
  ASSERT_EQ(mails.size(), 1u) << service.log_text();
  // The envelope holds only the bracketed address, not the display name of the configured sender.
  EXPECT_EQ(mails[0].sender, "<no-reply@kestrilo.example>");
  ASSERT_EQ(mails[0].recipients.size(), 1u);
  EXPECT_EQ(mails[0].recipients[0], "<me@example.com>");
  EXPECT_NE(mails[0].data.find("To: me@example.com\r\n"), std::string::npos);
  EXPECT_NE(mails[0].data.find("Your verification code is "), std::string::npos);
  EXPECT_TRUE(service.mails().empty()) << "no outbox file when SMTP is configured";
}

TEST(AccountSharedDatabase, ServiceProcessesOnOnePostgreSQLActAsOne) {
  // Both processes get the same token key, so an access token one issues the other accepts.
  const json shared = {{"accounts", {{"tokenKey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"}}}};
  testing::ServiceOptions options;
  options.backend = Backend::postgresql;
  options.postgresql = cluster().create_database("shared" + std::to_string(::getpid()));
  options.extra_config = shared;
  ServiceProcess a(options), b(options);

  ASSERT_EQ(a.auth("signup", {{"email", "me@example.com"}, {"password", kPassword}}).status, 200);
  // Code mailed by a, verified at b.
  ASSERT_EQ(
      b.auth("verify", {{"email", "me@example.com"}, {"code", a.last_code_to("me@example.com")}})
          .status,
      200);
  const HttpReply session =
      a.auth("signin", {{"email", "me@example.com"}, {"password", kPassword}});
  ASSERT_EQ(session.status, 200);
  EXPECT_EQ(b.call("GET", "/api/auth/user?v=1", std::nullopt, session.json["accessToken"]).status,
            200);

  const HttpReply rotated = b.auth("refresh", {{"refreshToken", session.json["refreshToken"]}});
  ASSERT_EQ(rotated.status, 200);
  // b already rotated the token, so a sees its reuse.
  EXPECT_EQ(a.auth("refresh", {{"refreshToken", session.json["refreshToken"]}}).status, 401);
  EXPECT_EQ(b.call("GET", "/api/auth/user?v=1", std::nullopt, rotated.json["accessToken"]).status,
            401)
      << "reuse seen by one process ends the family for both";

  // The counters are shared too: ten failures over both processes use up the address's window.
  for (int i = 0; i < 10; ++i) {
    (i % 2 ? a : b).auth("signin", {{"email", "me@example.com"}, {"password", "wrong-password"}});
  }
  // Both processes now refuse even the right password.
  EXPECT_EQ(a.auth("signin", {{"email", "me@example.com"}, {"password", kPassword}}).status, 429);
  EXPECT_EQ(b.auth("signin", {{"email", "me@example.com"}, {"password", kPassword}}).status, 429);
}

// The database server restarts under a running service: at most the request that meets a
// lost connection is answered "busy", and the service serves again without a restart.
TEST(AccountDatabaseRestart, TheServiceReconnectsOnItsOwn) {
  testing::ServiceOptions options;
  options.backend = Backend::postgresql;
  options.postgresql = cluster().create_database("restart" + std::to_string(::getpid()));
  // With a token required, the IP endpoint must check the session in the database.
  options.extra_config = {{"ip", {{"requireAccessToken", true}}}};
  ServiceProcess service(options);
  const auto signin = [&] {
    return service.auth("signin", {{"email", "me@example.com"}, {"password", kPassword}});
  };
  const auto expect_busy = [](const HttpReply& reply) {
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(reply.json.value("msg", ""), "The service is busy, please try again in a moment");
    EXPECT_EQ(reply.headers.count("retry-after"), 1u);
  };
  ASSERT_EQ(service.auth("signup", {{"email", "me@example.com"}, {"password", kPassword}}).status,
            200);
  ASSERT_EQ(service
                .auth("verify", {{"email", "me@example.com"},
                                 {"code", service.last_code_to("me@example.com")}})
                .status,
            200);
  const HttpReply before = signin();
  ASSERT_EQ(before.status, 200);

  // The restart ends every pooled connection.
  cluster().restart();
  const HttpReply first = signin();
  // The first request may meet a dead connection; if it is not 200 it must be answered busy.
  if (first.status != 200) expect_busy(first);
  const HttpReply again = signin();
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(
      service.call("GET", "/api/auth/user?v=1", std::nullopt, again.json["accessToken"]).status,
      200);
  // Rows stored before the restart are still there.
  EXPECT_EQ(service.auth("refresh", {{"refreshToken", before.json["refreshToken"]}}).status, 200)
      << "what was stored before the restart is still there";

  cluster().stop();
  // With the server down each sign-in is answered busy, not failed.
  for (int i = 0; i < 3; ++i) expect_busy(signin());
  const HttpReply ip = service.call("GET", "/api/ip", std::nullopt, again.json["accessToken"]);
  // A good token is answered 503, not 401.
  EXPECT_EQ(ip.status, 503) << "a good token is not refused while the database is away: "
                            << ip.body;
  cluster().start();
  EXPECT_EQ(service.call("GET", "/api/ip", std::nullopt, again.json["accessToken"]).status, 200);
  EXPECT_EQ(signin().status, 200);
  // The outage is logged as storage_unavailable, never as a failed request.
  EXPECT_NE(service.log_text().find("\"storage_unavailable\""), std::string::npos);
  EXPECT_EQ(service.log_text().find("account_request_failed"), std::string::npos);
}

// Gives the instances readable names, SQLite and PostgreSQL.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL";
}

INSTANTIATE_TEST_SUITE_P(Backends, AccountApiTest,
                         ::testing::Values(Backend::sqlite, Backend::postgresql), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, AccountFaultTest,
                         ::testing::Values(Backend::sqlite, Backend::postgresql), backend_name);

}  // namespace
}  // namespace kestrilo::accounts
