// Runs the real service program for a test: a data folder of its own, a free loopback port,
// a clock file the test moves, and an HTTP client for its answers.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <soci/session.h>
#include <nlohmann/json.hpp>

#include "private_tmpfs.hpp"
#include "service_process.hpp"
#include "storage/database.hpp"

namespace kestrilo::accounts::testing {

struct HttpReply {
  long status = 0;
  std::string body;
  nlohmann::json json;                         // null when the body is not JSON
  std::map<std::string, std::string> headers;  // names lower-cased
};

HttpReply http_request(const std::string& method, const std::string& url,
                       const std::optional<nlohmann::json>& body = std::nullopt,
                       const std::string& bearer = "",
                       const std::vector<std::string>& extra_headers = {});

struct ServiceOptions {
  storage::Backend backend = storage::Backend::sqlite;
  std::string postgresql;  // connection string when the backend is PostgreSQL
  nlohmann::json extra_config = nlohmann::json::object();  // merged over the defaults
  // When not 0, the data folder is a tmpfs of this size (see PrivateTmpfs), which the test can
  // fill up or make read-only.
  std::uint64_t data_folder_bytes = 0;
};

class ServiceProcess {
 public:
  explicit ServiceProcess(const ServiceOptions& options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::string url(const std::string& path) const;  // "http://127.0.0.1:<port>" + path
  HttpReply call(const std::string& method, const std::string& path,
                 const std::optional<nlohmann::json>& body = std::nullopt,
                 const std::string& bearer = "") const;
  // POST "/api/auth/<operation>?v=1".
  HttpReply auth(const std::string& operation, const nlohmann::json& body,
                 const std::string& bearer = "") const;
  // The same from `client`, as a trusted proxy in front of the service names it
  // (X-Forwarded-For): the configuration must trust 127.0.0.1.
  HttpReply auth_from(const std::string& client, const std::string& operation,
                      const nlohmann::json& body) const;

  // Ends the program at once, as a crash does, and starts it again on the same data.
  void kill_hard();
  void restart();
  // The data folder's tmpfs, when the options asked for one.
  PrivateTmpfs& data_folder() const { return *data_mount_; }

  // The clock the service runs on, in Unix seconds.
  std::int64_t now() const { return now_; }
  void advance(std::chrono::seconds by);

  const std::filesystem::path& data_dir() const { return data_; }
  std::filesystem::path outbox() const { return data_ / "outbox"; }
  // Every message file of the outbox, oldest first.
  std::vector<std::filesystem::path> mails() const;
  // The last message to `address`, or empty text.
  std::string last_mail_to(const std::string& address) const;
  // The 6-digit code of the last message to `address`, or empty text.
  std::string last_code_to(const std::string& address) const;
  std::string log_text() const;

  // A connection to the service's own database, to look at its rows.
  std::unique_ptr<soci::session> database() const;
  long long count(const std::string& query) const;

 private:
  void write_clock() const;
  void start_program();

  online::testing::TempFolder root_;
  std::filesystem::path data_;
  ServiceOptions options_;
  std::int64_t now_;
  std::unique_ptr<PrivateTmpfs> data_mount_;                  // unmounted before root_ goes
  std::unique_ptr<online::testing::ServiceProcess> process_;  // stopped before either goes
};

}  // namespace kestrilo::accounts::testing
