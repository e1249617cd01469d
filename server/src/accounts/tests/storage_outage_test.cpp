// The running service while its storage fails for real: the PostgreSQL server ending the
// service's connections and stopping under traffic, a SQLite database locked by another
// connection for longer than the busy wait. Every answer is then a 503 with "Retry-After" and
// one warning in the log, never a 500, and the service serves again once the storage is back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

constexpr const char* kPassword = "secret-1";
constexpr const char* kBusy = "The service is busy, please try again in a moment";

storage::testing::PostgresCluster& cluster() { return storage::testing::PostgresCluster::shared(); }

// Signs up and verifies `email`; answers the verification's access token.
std::string create_account(const ServiceProcess& service, const std::string& email) {
  EXPECT_EQ(service.auth("signup", {{"email", email}, {"password", kPassword}}).status, 200);
  const HttpReply verified =
      service.auth("verify", {{"email", email}, {"code", service.last_code_to(email)}});
  EXPECT_EQ(verified.status, 200) << verified.body;
  return verified.json.value("accessToken", "");
}

void expect_busy(const HttpReply& reply, const std::string& what) {
  EXPECT_EQ(reply.status, 503) << what << ": " << reply.body;
  EXPECT_EQ(reply.headers.count("retry-after") ? reply.headers.at("retry-after") : "", "1") << what;
  EXPECT_EQ(reply.json.value("msg", ""), kBusy) << what << ": " << reply.body;
}

// A warning of storage that was away: one level below an error, and with the database's own
// message only, not the statement and the values bound to it (an address, a password hash).
void expect_told_plainly(const json& warning) {
  EXPECT_EQ(warning["level"], "warn") << warning;
  const std::string error = warning.value("error", "");
  EXPECT_FALSE(error.empty()) << warning;
  for (const char* secret : {"me@example.com", "$argon2", "while executing", "with :"}) {
    EXPECT_EQ(error.find(secret), std::string::npos) << secret << " in " << warning;
  }
}

// The service's log lines of one event.
std::vector<json> log_events(const ServiceProcess& service, const std::string& event) {
  std::vector<json> found;
  std::istringstream in(service.log_text());
  for (std::string line; std::getline(in, line);) {
    const json entry = json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("event", "") == event) found.push_back(entry);
  }
  return found;
}

// Clients that call the service over and over from threads of their own, each answer kept with
// the phase of the test in which its request began and ended.
class Traffic {
 public:
  struct Answer {
    std::string client;
    int began = 0;
    int ended = 0;
    HttpReply reply;
  };

  explicit Traffic(std::vector<std::pair<std::string, std::function<HttpReply()>>> clients)
      : clients_(std::move(clients)) {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      threads_.emplace_back([this, i] { run(i); });
    }
  }
  ~Traffic() { stop(); }

  void enter(int phase) { phase_ = phase; }

  // Waits until every client has had `count` answers to requests begun in the current phase.
  void wait_for_answers(std::size_t count, std::chrono::seconds limit = 60s) {
    const int phase = phase_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        bool enough = true;
        for (const auto& [name, call] : clients_) {
          std::size_t seen = 0;
          for (const auto& answer : answers_)
            seen += answer.client == name && answer.began == phase;
          enough = enough && seen >= count;
        }
        if (enough) return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the clients got no answers";
      std::this_thread::sleep_for(10ms);
    }
  }

  // Waits until every client's last answer was a 200.
  void wait_until_served(std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        bool served = true;
        for (const auto& [name, call] : clients_) {
          bool last_ok = false;
          for (const auto& answer : answers_) {
            if (answer.client == name && answer.began == phase_)
              last_ok = answer.reply.status == 200;
          }
          served = served && last_ok;
        }
        if (served) return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the service did not serve again";
      std::this_thread::sleep_for(10ms);
    }
  }

  std::vector<Answer> stop() {
    stopping_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  void run(std::size_t i) {
    while (!stopping_) {
      Answer answer{clients_[i].first, phase_, 0, {}};
      try {
        answer.reply = clients_[i].second();
      } catch (const std::exception& error) {
        answer.reply.status = -1;
        answer.reply.body = error.what();
      }
      answer.ended = phase_;
      {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::vector<std::pair<std::string, std::function<HttpReply()>>> clients_;
  std::atomic<int> phase_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Answer> answers_;
  std::vector<std::thread> threads_;
};

enum Phase { kServing, kEnded, kStopped, kStarting, kBack };

// PostgreSQL ends every connection of the service (as an operator's pg_terminate_backend does),
// then stops and comes back, while three clients sign in, read the user record and ask the IP
// endpoint (which checks their token in the database) without a pause.
TEST(StorageOutage, PostgreSQLEndingAndStoppingUnderTrafficIsAnsweredBusy) {
  static int runs = 0;
  const std::string database = "outage" + std::to_string(::getpid()) + "_" + std::to_string(++runs);
  testing::ServiceOptions options;
  options.backend = Backend::postgresql;
  options.postgresql = cluster().create_database(database);
  options.extra_config = {{"ip", {{"requireAccessToken", true}}},
                          {"accounts", {{"rateLimits", {{"enabled", false}}}}}};
  ServiceProcess service(options);
  const std::string token = create_account(service, "me@example.com");
  ASSERT_FALSE(token.empty());

  Traffic traffic({
      {"signin",
       [&] {
         return service.auth("signin", {{"email", "me@example.com"}, {"password", kPassword}});
       }},
      {"user", [&] { return service.call("GET", "/api/auth/user?v=1", std::nullopt, token); }},
      {"ip", [&] { return service.call("GET", "/api/ip", std::nullopt, token); }},
  });
  traffic.wait_for_answers(3);

  ASSERT_GT(cluster().end_sessions(database), 0) << "the service had connections to end";
  traffic.enter(kEnded);
  traffic.wait_for_answers(3);
  traffic.wait_until_served();

  cluster().stop();
  traffic.enter(kStopped);
  traffic.wait_for_answers(3);
  traffic.enter(kStarting);
  cluster().start();
  traffic.enter(kBack);
  traffic.wait_until_served();
  const auto answers = traffic.stop();

  std::size_t busy = 0;
  for (const auto& answer : answers) {
    const std::string what = answer.client + " in phase " + std::to_string(answer.began);
    if (answer.began == kStopped && answer.ended == kStopped) {
      expect_busy(answer.reply, what);  // the whole request ran while the server was down
    } else if (answer.reply.status != 200) {
      expect_busy(answer.reply, what);
    }
    busy += answer.reply.status == 503;
  }
  EXPECT_GE(busy, 9u) << "three clients met the stopped server three times each";
  std::cout << "storage outage: " << answers.size() << " answers, " << busy << " of them 503 ("
            << test::load_average_text() << ")\n";

  // One warning for each request that met the outage, and no other failure.
  const auto warnings = log_events(service, "storage_unavailable");
  EXPECT_EQ(warnings.size(), busy) << service.log_text();
  for (const auto& warning : warnings) expect_told_plainly(warning);
  EXPECT_TRUE(log_events(service, "handler_failed").empty()) << service.log_text();
  EXPECT_TRUE(log_events(service, "account_request_failed").empty()) << service.log_text();
}

// Another connection holds SQLite's write lock for longer than the service's busy wait: the
// requests that write are answered busy when the wait ends, those that only read are served,
// and once the lock is gone everything is served as before (the refresh token that met the lock
// was not used up).
TEST(StorageOutage, SQLiteLockedByAnotherConnectionIsAnsweredBusy) {
  testing::ServiceOptions options;
  ServiceProcess service(options);
  const std::string access = create_account(service, "me@example.com");
  const HttpReply signin =
      service.auth("signin", {{"email", "me@example.com"}, {"password", kPassword}});
  ASSERT_EQ(signin.status, 200) << signin.body;
  const std::string refresh_token = signin.json["refreshToken"];

  auto holder = service.database();
  *holder << "BEGIN IMMEDIATE";
  auto refresh = std::async(std::launch::async, [&] {
    return service.auth("refresh", {{"refreshToken", refresh_token}});
  });
  auto second_signin = std::async(std::launch::async, [&] {
    return service.auth("signin", {{"email", "me@example.com"}, {"password", kPassword}});
  });
  const HttpReply user = service.call("GET", "/api/auth/user?v=1", std::nullopt, access);
  EXPECT_EQ(user.status, 200) << "reading goes on beside the lock: " << user.body;
  expect_busy(refresh.get(), "refresh");
  expect_busy(second_signin.get(), "sign-in");
  *holder << "ROLLBACK";

  EXPECT_EQ(service.auth("refresh", {{"refreshToken", refresh_token}}).status, 200);
  EXPECT_EQ(service.auth("signin", {{"email", "me@example.com"}, {"password", kPassword}}).status,
            200);
  const auto warnings = log_events(service, "storage_unavailable");
  EXPECT_EQ(warnings.size(), 2u) << service.log_text();
  for (const auto& warning : warnings) expect_told_plainly(warning);
  EXPECT_TRUE(log_events(service, "handler_failed").empty()) << service.log_text();
  EXPECT_TRUE(log_events(service, "account_request_failed").empty()) << service.log_text();
}

}  // namespace
}  // namespace kestrilo::accounts
