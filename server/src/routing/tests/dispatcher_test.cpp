// The dispatcher between the wire and the handlers: it routes on the path as it came, and turns
// a handler's failure into its status, with one log line at the failure's level.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "routing/dispatcher.hpp"

namespace kestrilo::online {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;

// What a storage layer throws when it cannot serve for a moment.
struct Away : std::runtime_error {
  // Its message is what each storage_unavailable log line must carry in its error field.
  Away() : std::runtime_error("the database went away") {}
};

// Builds one dispatcher over three routes: a sign-in that succeeds, one whose handler throws Away,
// and one that throws a plain logic_error.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    Router router;
    router.post("/api/auth/signin", [](const RequestContext&) {
      return Response::json({{"signedIn", true}});
    });
    router.get("/away", [](const RequestContext&) -> Response { throw Away(); });
    router.get("/broken",
               [](const RequestContext&) -> Response { throw std::logic_error("a fault"); });
    Dispatcher::Settings settings;
    // With the access log off, the log file holds only the failure lines, so the number of lines
    // equals the number of failures.
    settings.access_log = false;
    // Classifies Away, and nothing else, as storage being unavailable; the test below expects that
    // to become 503 with Retry-After, and the logic_error to become 500 without it.
    settings.is_unavailable = [](const std::exception& e) {
      return dynamic_cast<const Away*>(&e) != nullptr;
    };
    dispatcher_.emplace(std::move(router), CorsPolicy({}), ClientAddressResolver({}, ""),
                        std::move(settings), log_);
  }
  ~DispatcherTest() override { std::fclose(log_file_); }

  // Sends an HTTP/1.1 request (Beast writes version 1.1 as 11) with a Host header straight to
  // handle, with no socket in between.
  Response call(http::verb method, const std::string& target) {
    HttpRequest request(method, target, 11);
    request.set(http::field::host, "localhost");
    return dispatcher_->handle(request, {});
  }

  // Reads back everything written so far and parses each line as one JSON object, throwing if a
  // line is not JSON; the final seek leaves the file where further writes append.
  std::vector<json> log_lines() {
    std::fflush(log_file_);
    std::rewind(log_file_);
    std::vector<json> lines;
    char buffer[4096];
    std::string text;
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, log_file_)) text.append(buffer, n);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    std::fseek(log_file_, 0, SEEK_END);
    return lines;
  }

  // Declared before log_ and dispatcher_ so that each exists before the member built from it.
  std::FILE* log_file_ = std::tmpfile();
  JsonLog log_{log_file_};
  std::optional<Dispatcher> dispatcher_;
};

// Answers the first header whose name is exactly `name`, or an empty string when there is none,
// which is how the 500 case shows it has no Retry-After.
std::string header(const Response& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

TEST_F(DispatcherTest, AnEncodedSlashIsNoSeparator) {
  const std::pair<const char*, http::status> cases[] = {
      {"/api/auth/signin", http::status::ok},
      {"/api/auth/sign%69n", http::status::ok},
      {"/api%2Fauth%2Fsignin", http::status::not_found},
      {"/api%2fauth%2fsignin", http::status::not_found},
      {"/api/auth%2Fsignin", http::status::not_found},
      {"/%2Fapi/auth/signin", http::status::not_found},
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(call(http::verb::post, target).status, status);
  }
}

// Three calls in a row, each answered 503 and each logged at warn, so a repeated outage gives one
// line per request.
TEST_F(DispatcherTest, StorageAwayIsBusyForAMomentAndEveryOtherFaultAnError) {
  for (int i = 0; i < 3; ++i) {
    const Response away = call(http::verb::get, "/away");
    EXPECT_EQ(away.status, http::status::service_unavailable);
    EXPECT_EQ(header(away, "Retry-After"), "1");
    EXPECT_EQ(json::parse(away.body)["message"], Dispatcher::busy_text);
  }
  const Response broken = call(http::verb::get, "/broken");
  EXPECT_EQ(broken.status, http::status::internal_server_error);
  EXPECT_EQ(header(broken, "Retry-After"), "");

  // Four lines: one warn for each Away call, then one error for the logic_error, in the order the
  // requests ran.
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i]["event"], "storage_unavailable") << lines[i];
    EXPECT_EQ(lines[i]["level"], "warn") << lines[i];
    EXPECT_EQ(lines[i]["error"], "the database went away") << lines[i];
  }
  EXPECT_EQ(lines[3]["event"], "handler_failed");
  EXPECT_EQ(lines[3]["level"], "error");
}

}  // namespace
}  // namespace kestrilo::online
