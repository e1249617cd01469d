/*
 * Drives the accounts service as a separate program for end-to-end tests. The ServiceProcess
 * constructor prepares a data folder, on a PrivateTmpfs when asked, and writes a clock file. It
 * then writes a config.json whose accounts section points at that clock and at cheap hashing
 * parameters, merges the test's extra config over it, and starts the program. Tests reach the
 * program over HTTP through http_request, move its time forward with advance, read the .eml files
 * it leaves in the outbox, and query its database directly. restart starts a fresh program on the
 * same config, data folder and clock.
 */
#include "service_harness.hpp"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <curl/curl.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

namespace kestrilo::accounts::testing {
namespace {

using online::testing::read_file;

// Objects present on both sides merge key by key, and any other value replaces what was there. For
// example, merging {"accounts": {"codeMinutes": 5}} adds one key and keeps clockFile and
// passwordHash.
void merge(nlohmann::json& into, const nlohmann::json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (it->is_object() && into.contains(it.key()) && into[it.key()].is_object()) {
      merge(into[it.key()], *it);
    } else {
      into[it.key()] = *it;
    }
  }
}

}  // namespace

HttpReply http_request(const std::string& method, const std::string& url,
                       const std::optional<nlohmann::json>& body, const std::string& bearer,
                       const std::vector<std::string>& extra_headers) {
  CURL* curl = curl_easy_init();
  HttpReply reply;
  // payload lives until the end of the function because CURLOPT_POSTFIELDS does not copy the data.
  // It must outlive curl_easy_perform.
  const std::string payload = body ? body->dump() : std::string();
  curl_slist* headers = nullptr;
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  if (!bearer.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
  for (const auto& header : extra_headers) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // "*" stops proxy environment variables from routing the request away from the local program.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  // The unary plus turns the captureless lambda into a plain function pointer. curl_easy_setopt is
  // variadic and must receive a C function pointer, not a lambda object.
  auto write = +[](char* data, std::size_t size, std::size_t count, void* out) -> std::size_t {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  };
  // The status line and the blank end line have no colon and are skipped. Names are lowercased,
  // and a header that appears twice keeps its last value.
  auto header = +[](char* data, std::size_t size, std::size_t count, void* out) -> std::size_t {
    std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of("\r\n ") + 1);
      (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * count;
  };
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  const CURLcode result = curl_easy_perform(curl);
  // The status is read before the handle is freed. Headers and handle are released before any
  // throw, so a failed request leaks neither.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK)
    throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(result));
  // Parsing without exceptions marks a non-JSON body as discarded. That becomes null, so tests can
  // compare json with nullptr.
  reply.json = nlohmann::json::parse(reply.body, nullptr, false);
  if (reply.json.is_discarded()) reply.json = nullptr;
  return reply;
}

ServiceProcess::ServiceProcess(const ServiceOptions& options)
    : options_(options), now_(1'900'000'000) {
  data_ = root_ / "data";
  std::filesystem::create_directories(data_);
  if (options.data_folder_bytes > 0) {
    data_mount_ = std::make_unique<PrivateTmpfs>(data_, options.data_folder_bytes);
  }
  // The clock file exists before the program starts, so its first read finds it.
  write_clock();

  nlohmann::json config = {
      {"accounts",
       {{"clockFile", (root_ / "clock").string()},
        // The cheapest Argon2id parameters keep the suites quick; the default is 2 passes, 64 MiB.
        {"passwordHash", {{"opsLimit", 1}, {"memLimitKiB", 8}}}}},
  };
  if (options.backend == storage::Backend::postgresql) {
    config["database"] = {{"backend", "postgresql"}, {"postgresql", options.postgresql}};
  }
  // The test's extra config is merged last and can override any key set above.
  merge(config, options.extra_config);
  std::ofstream(root_ / "config.json") << config.dump(2);
  start_program();
}

void ServiceProcess::start_program() {
  process_ = std::make_unique<online::testing::ServiceProcess>(std::vector<std::string>{
      "--config", (root_ / "config.json").string(), "--data-dir", data_.string()});
}

void ServiceProcess::kill_hard() {
  // Only a real pid is signalled, because kill with 0 or -1 would reach a process group or every
  // process. stop() then reaps the killed child.
  if (process_->pid() > 0) ::kill(process_->pid(), SIGKILL);
  process_->stop();  // reaps it
}

void ServiceProcess::restart() {
  // The old process object is destroyed before the new program starts, so the two never run
  // together.
  process_.reset();
  start_program();
}

ServiceProcess::~ServiceProcess() = default;

std::string ServiceProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(process_->port()) + path;
}

HttpReply ServiceProcess::call(const std::string& method, const std::string& path,
                               const std::optional<nlohmann::json>& body,
                               const std::string& bearer) const {
  return http_request(method, url(path), body, bearer);
}

HttpReply ServiceProcess::auth(const std::string& operation, const nlohmann::json& body,
                               const std::string& bearer) const {
  return call("POST", "/api/auth/" + operation + "?v=1", body, bearer);
}

HttpReply ServiceProcess::auth_from(const std::string& client, const std::string& operation,
                                    const nlohmann::json& body) const {
  // Adds an X-Forwarded-For header naming client to an otherwise ordinary auth call.
  return http_request("POST", url("/api/auth/" + operation + "?v=1"), body, "",
                      {"X-Forwarded-For: " + client});
}

void ServiceProcess::write_clock() const {
  const auto partial = root_ / "clock.part";
  // Writing to a side file and renaming it means the program only ever sees a complete clock file.
  // rename replaces the target in one step within one filesystem.
  std::ofstream(partial) << now_ << "\n";
  std::filesystem::rename(partial, root_ / "clock");
}

void ServiceProcess::advance(std::chrono::seconds by) {
  now_ += by.count();
  write_clock();
}

std::vector<std::filesystem::path> ServiceProcess::mails() const {
  std::vector<std::filesystem::path> files;
  // No outbox yet means no mail.
  if (!std::filesystem::exists(outbox())) return files;
  for (const auto& entry : std::filesystem::directory_iterator(outbox())) {
    if (entry.path().extension() == ".eml") files.push_back(entry.path());
  }
  // Sorting oldest first lets last_mail_to keep the newest match. Files with equal timestamps keep
  // an unspecified order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b);
  });
  return files;
}

std::string ServiceProcess::last_mail_to(const std::string& address) const {
  std::string found;
  for (const auto& file : mails()) {
    const std::string text = read_file(file);
    if (text.find("\r\nTo: " + address + "\r\n") != std::string::npos) found = text;
  }
  return found;
}

std::string ServiceProcess::last_code_to(const std::string& address) const {
  // Captures the six digits after "code is ". The function returns an empty string when no such
  // mail or code exists.
  static const std::regex code(R"(code is (\d{6}))");
  std::smatch match;
  const std::string text = last_mail_to(address);
  return std::regex_search(text, match, code) ? match[1].str() : std::string();
}

std::string ServiceProcess::log_text() const { return process_->log(); }

std::unique_ptr<soci::session> ServiceProcess::database() const {
  if (options_.backend == storage::Backend::postgresql) {
    return std::make_unique<soci::session>(*soci::factory_postgresql(), options_.postgresql);
  }
  return std::make_unique<soci::session>(*soci::factory_sqlite3(),
                                         "db=\"" + (data_ / "kestrilo.sqlite3").string() + "\"");
}

long long ServiceProcess::count(const std::string& query) const {
  auto sql = database();
  // n starts at -1 and stays there when the query fills nothing.
  long long n = -1;
  *sql << query, soci::into(n);
  return n;
}

}  // namespace kestrilo::accounts::testing
