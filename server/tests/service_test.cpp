// The service as a program, over loopback: the IP endpoint, connection limits, CORS, the
// remote configuration, the update feed and shutdown.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "kestrilo/formats/minisign.hpp"
#include "kestrilo/formats/mmdb_writer.hpp"
#include "service_process.hpp"

namespace kestrilo::online::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Our own small address database: the free databases' flat layout, the GeoIP2 layout, a
// hosting network and an IPv6 block.
std::string write_geo_database(const TempFolder& dir) {
  mmdb::Writer writer("Kestrilo-Test-City");
  writer.insert("81.2.69.0/24", {{"country_code", "NL"},
                                 {"city", "Amsterdam"},
                                 {"timezone", ""},
                                 {"latitude", 52.37},
                                 {"longitude", 4.89}});
  writer.insert("175.16.199.0/24", {{"country", {{"iso_code", "JP"}, {"names", {{"en", "Japan"}}}}},
                                    {"city", {{"names", {{"en", "Tokyo"}}}}},
                                    {"location", {{"time_zone", "Asia/Tokyo"}}}});
  writer.insert("216.160.83.0/24", {{"country_code", "US"},
                                    {"city", "Denver"},
                                    {"latitude", 39.74},
                                    {"longitude", -104.98},
                                    {"autonomous_system_number", 64500}});
  writer.insert(
      "2a02:ec0::/32",
      {{"country_code", "DE"}, {"city", "Berlin"}, {"latitude", 52.52}, {"longitude", 13.40}});
  const auto path = (dir / "city.mmdb").string();
  write_file(path, writer.serialize(1700000000));
  return path;
}

json body_of(const HttpAnswer& answer) { return json::parse(answer.body); }

class IpEndpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempFolder();
    const auto db = write_geo_database(*dir_);
    write_file(*dir_ / "service.json",
               json{{"geo", {{"databases", {db}}, {"hostingAsns", {64500}}}},
                    {"serviceHosts", {"svc.kestrilo.test", "127.0.0.1"}}}
                   .dump());
    direct_ = new ServiceProcess(
        {"--config", (*dir_ / "service.json").string(), "--data-dir", (*dir_ / "data").string()});
    behind_proxy_ =
        new ServiceProcess({"--config", (*dir_ / "service.json").string(), "--data-dir",
                            (*dir_ / "data2").string(), "--trusted-proxy", "127.0.0.0/8"});
  }
  static void TearDownTestSuite() {
    delete direct_;
    delete behind_proxy_;
    delete dir_;
  }
  static TempFolder* dir_;
  static ServiceProcess* direct_;
  static ServiceProcess* behind_proxy_;
};
TempFolder* IpEndpoint::dir_ = nullptr;
ServiceProcess* IpEndpoint::direct_ = nullptr;
ServiceProcess* IpEndpoint::behind_proxy_ = nullptr;

TEST_F(IpEndpoint, AnswersTheTcpPeerWhenNoHopIsTrusted) {
  const auto answer = http_request(direct_->port(), "GET", "/api/ip");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  const auto body = body_of(answer);
  EXPECT_EQ(body, (json{{"ip", "127.0.0.1"}, {"score", 0.6}, {"quality", "medium"}}));

  // A forwarding header from an untrusted peer is not believed, and marks a proxy.
  const auto spoofed =
      body_of(http_request(direct_->port(), "GET", "/api/ip", {"X-Forwarded-For: 81.2.69.10"}));
  EXPECT_EQ(spoofed["ip"], "127.0.0.1");
  EXPECT_EQ(spoofed["score"], 0.8);
  EXPECT_EQ(spoofed["quality"], "low");
}

// Where an address of the test database lies, as the endpoint names it.
struct Place {
  const char* country;
  const char* country_code;
  const char* city;
  const char* timezone;
};
constexpr Place kAmsterdam{"Netherlands", "NL", "Amsterdam", "Europe/Amsterdam"};
constexpr Place kTokyo{"Japan", "JP", "Tokyo", "Asia/Tokyo"};
constexpr Place kDenver{"United States", "US", "Denver", "America/Denver"};
constexpr Place kBerlin{"Germany", "DE", "Berlin", "Europe/Berlin"};

json located(const std::string& ip, const Place& place, double score, const char* quality) {
  return {{"ip", ip},           {"country", place.country},   {"countryCode", place.country_code},
          {"city", place.city}, {"timezone", place.timezone}, {"score", score},
          {"quality", quality}};
}

TEST_F(IpEndpoint, LocatesTheAddressATrustedHopReports) {
  struct Case {
    std::string forwarded;
    json expected;
  };
  const std::vector<Case> cases = {
      // Flat layout; zone from the country's only zone; name from ICU.
      {"81.2.69.10", located("81.2.69.10", kAmsterdam, 0.1, "high")},
      // GeoIP2 layout.
      {"175.16.199.3", located("175.16.199.3", kTokyo, 0.1, "high")},
      // A hosting network; the zone nearest to the coordinates among the country's.
      {"216.160.83.7", located("216.160.83.7", kDenver, 0.45, "medium")},
      {"2a02:ec0::5", located("2a02:ec0::5", kBerlin, 0.1, "high")},
      // A public address nobody can place.
      {"9.9.9.9", {{"ip", "9.9.9.9"}, {"score", 0.25}, {"quality", "high"}}},
      // A client that wrote its own header: only the entry our hop added counts, and the
      // hop before it marks a proxy in between.
      {"6.6.6.6, 81.2.69.10", located("81.2.69.10", kAmsterdam, 0.3, "high")},
      // The rightmost untrusted entry is the client, whatever stands left of it.
      {"81.2.69.10, 10.1.2.3", {{"ip", "10.1.2.3"}, {"score", 0.8}, {"quality", "low"}}},
      // Trusted hops are walked through.
      {"175.16.199.3, 127.0.0.9", located("175.16.199.3", kTokyo, 0.1, "high")},
      // An entry that is no address stops the walk at our hop.
      {"junk", {{"ip", "127.0.0.1"}, {"score", 0.6}, {"quality", "medium"}}},
  };
  for (const auto& c : cases) {
    const auto answer =
        http_request(behind_proxy_->port(), "GET", "/api/ip", {"X-Forwarded-For: " + c.forwarded});
    ASSERT_EQ(answer.status, 200) << c.forwarded;
    EXPECT_EQ(body_of(answer), c.expected) << c.forwarded;
  }
}

TEST_F(IpEndpoint, AnswersUnderEverySessionHostAndRefusesForeignHosts) {
  for (const auto* host : {"123456789.svc.kestrilo.test", "direct42.svc.kestrilo.test",
                           "svc.kestrilo.test", "SVC.Kestrilo.Test:8443"}) {
    const auto answer =
        http_request(direct_->port(), "GET", "/api/ip", {std::string("Host: ") + host});
    EXPECT_EQ(answer.status, 200) << host;
  }
  EXPECT_EQ(
      http_request(direct_->port(), "GET", "/api/ip", {"Host: svc.kestrilo.test.evil"}).status,
      421);
  EXPECT_EQ(http_request(direct_->port(), "GET", "/api/ip", {"Host: xsvc.kestrilo.test"}).status,
            421);
}

TEST_F(IpEndpoint, AcceptsABearerTokenAndAnswersExactStatuses) {
  EXPECT_EQ(http_request(direct_->port(), "GET", "/api/ip", {"Authorization: Bearer abc"}).status,
            200);
  const auto post = http_request(direct_->port(), "POST", "/api/ip");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(http_request(direct_->port(), "GET", "/api/nothing").status, 404);
  const auto head = http_request(direct_->port(), "HEAD", "/api/ip");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST(IpEndpointRequiringTokens, RefusesCallersWithoutAValidToken) {
  TempFolder dir;
  write_file(dir / "service.json", json{{"ip", {{"requireAccessToken", true}}}}.dump());
  ServiceProcess service(
      {"--config", (dir / "service.json").string(), "--data-dir", (dir / "data").string()});
  EXPECT_EQ(http_request(service.port(), "GET", "/api/ip").status, 401);
  EXPECT_EQ(http_request(service.port(), "GET", "/api/ip", {"Authorization: Bearer forged"}).status,
            401);
}

// --- connection limits --------------------------------------------------------------------

class ConnectionLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "service.json", json{{"limits",
                                            {{"bodyBytes", 1024},
                                             {"headerBytes", 2048},
                                             {"readTimeoutSeconds", 1},
                                             {"idleTimeoutSeconds", 1},
                                             {"pipelineLimit", 4}}}}
                                          .dump());
    service_ = std::make_unique<ServiceProcess>(std::vector<std::string>{
        "--config", (dir_ / "service.json").string(), "--data-dir", (dir_ / "data").string()});
  }
  TempFolder dir_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ConnectionLimits, RefusesOversizedBodiesAndHeaders) {
  const auto body = http_request(service_->port(), "POST", "/api/ip", {}, std::string(1025, 'x'));
  EXPECT_EQ(body.status, 413);
  EXPECT_EQ(body.header("connection"), "close");
  // At the limit the request is read and routed.
  EXPECT_EQ(http_request(service_->port(), "POST", "/api/ip", {}, std::string(1024, 'x')).status,
            405);
  // Announced too large: refused before the body is sent.
  RawConnection announced(service_->port());
  announced.send("POST /api/ip HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
  EXPECT_EQ(statuses_in(announced.receive_all(3s)), std::vector<int>{413});

  const auto header =
      http_request(service_->port(), "GET", "/api/ip", {"X-Big: " + std::string(4096, 'h')});
  EXPECT_EQ(header.status, 431);
}

TEST_F(ConnectionLimits, AnswersASlowRequest408AndClosesIdleConnections) {
  RawConnection slow(service_->port());
  const auto started = std::chrono::steady_clock::now();
  slow.send("GET /api/ip HTTP/1.1\r\nHost: x\r\n");  // never finished
  EXPECT_EQ(statuses_in(slow.receive_all(5s)), std::vector<int>{408});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

  RawConnection idle(service_->port());
  EXPECT_TRUE(idle.closed_within(4s));
}

// Requests sent one after the other on one connection, the last one closing it; the statuses
// of the answers in the order they came.
std::vector<int> pipelined(std::uint16_t port, const std::vector<std::string>& targets) {
  RawConnection connection(port);
  std::string burst;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    burst += "GET " + targets[i] + " HTTP/1.1\r\nHost: x\r\n" +
             (i + 1 == targets.size() ? "Connection: close\r\n" : "") + "\r\n";
  }
  connection.send(burst);
  return statuses_in(connection.receive_all(5s));
}

// Answers leave in the order of their requests, also when some are answered on the I/O thread
// (the IP endpoint) and others on the blocking lane (the update feed), however long it takes.
TEST_F(ConnectionLimits, AnswersPipelinedRequestsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> requests;  // target and the status it gets
  };
  const std::vector<Case> cases = {
      {"I/O thread only", {{"/nope", 404}, {"/api/ip", 200}}},
      {"across lanes", {{"/v1/latest.json", 204}, {"/api/ip", 200}, {"/api/ip", 200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> targets;
    std::vector<int> expected;
    for (int i = 0; i < 21; ++i) {
      const auto& [target, status] = c.requests[i % c.requests.size()];
      targets.push_back(target);
      expected.push_back(status);
    }
    EXPECT_EQ(pipelined(service_->port(), targets), expected);
  }
}

TEST_F(ConnectionLimits, AnswersMalformedRequests400) {
  RawConnection connection(service_->port());
  connection.send("GARBAGE\r\n\r\n");
  EXPECT_EQ(statuses_in(connection.receive_all(3s)), std::vector<int>{400});
}

// Under the common limit of 1,024 open files, more idle connections than fit: the service
// keeps its connections below the limit, the idle ones longest open make room for new ones,
// and the log tells of it in a few lines, not one per attempt.
TEST(OpenFileLimit, IdleConnectionsMakeRoomForANewClient) {
  constexpr std::size_t kIdle = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kIdle + 100) {
    GTEST_SKIP() << "this test needs " << kIdle + 100 << " open files of its own";
  }
  rlimit raised = own;
  raised.rlim_cur = raised.rlim_max == RLIM_INFINITY ? kIdle * 2 : raised.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  TempFolder dir;
  ServiceProcess service({"--data-dir", (dir / "data").string()}, 1024);
  json start;
  std::istringstream lines_at_start(service.log());
  for (std::string line; std::getline(lines_at_start, line);) {
    if (const auto entry = json::parse(line); entry["event"] == "open_files") start = entry;
  }
  EXPECT_EQ(start["limit"], 1024);
  EXPECT_LT(start["maxConnections"].get<std::size_t>(), 1024u);

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (std::size_t i = 0; i < kIdle; ++i)
    idle.push_back(std::make_unique<RawConnection>(service.port()));
  std::this_thread::sleep_for(500ms);  // the service takes them in
  const auto started = std::chrono::steady_clock::now();
  const auto answer = http_request(service.port(), "GET", "/api/ip");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer.status, 200);
  EXPECT_LT(waited, 1s);
  std::this_thread::sleep_for(500ms);  // what a flood of lines would have filled by now

  std::size_t lines = 0;
  std::istringstream log(service.log());
  for (std::string line; std::getline(log, line);) ++lines;
  EXPECT_LE(lines, 12u) << service.log().substr(0, 4000);
  idle.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
}

// Out of descriptors altogether (the limit lowered under the running service to what it holds):
// accepting rests and the connection idle the longest makes room, with one line for the pause
// and one when accepting works again.
TEST(OpenFileLimit, AcceptingPausesOnceWhenDescriptorsRunOut) {
  TempFolder dir;
  ServiceProcess service({"--data-dir", (dir / "data").string()});
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<RawConnection>(service.port()));
  std::this_thread::sleep_for(300ms);
  // The limit bounds descriptor numbers: set it to the lowest number not in use.
  std::set<rlim_t> numbers;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(service.pid()) + "/fd")) {
    numbers.insert(std::stoul(entry.path().filename().string()));
  }
  rlim_t lowest_free = 0;
  while (numbers.contains(lowest_free)) ++lowest_free;
  const rlimit full{lowest_free, lowest_free};
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &full, nullptr), 0);

  const auto started = std::chrono::steady_clock::now();
  const auto answer = http_request(service.port(), "GET", "/api/ip");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer.status, 200);
  EXPECT_LT(waited, 1s);
  std::this_thread::sleep_for(300ms);
  const auto log = service.log();
  const auto count = [&](const std::string& event) {
    std::size_t n = 0;
    for (auto at = log.find("\"event\":\"" + event + "\""); at != std::string::npos;
         at = log.find("\"event\":\"" + event + "\"", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("accept_paused"), 1u) << log.substr(0, 4000);
  EXPECT_EQ(count("accept_resumed"), 1u);
  EXPECT_EQ(count("accept_failed"), 0u);
}

// --- CORS ---------------------------------------------------------------------------------

TEST(Cors, OnlyTheApplicationsOwnOriginsMayCall) {
  TempFolder dir;
  ServiceProcess service({"--data-dir", (dir / "data").string()});
  for (const auto* origin : {"app://localhost"}) {
    const auto preflight =
        http_request(service.port(), "OPTIONS", "/v1/desktop-config.json",
                     {std::string("Origin: ") + origin, "Access-Control-Request-Method: GET",
                      "Access-Control-Request-Headers: authorization"});
    EXPECT_EQ(preflight.status, 204) << origin;
    EXPECT_EQ(preflight.header("access-control-allow-origin"), origin);
    EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET, HEAD, OPTIONS");
    EXPECT_NE(preflight.header("access-control-allow-headers").find("Authorization"),
              std::string::npos);
    EXPECT_EQ(preflight.header("vary"), "Origin");

    const auto get =
        http_request(service.port(), "GET", "/api/ip", {std::string("Origin: ") + origin});
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.header("access-control-allow-origin"), origin);
  }
  // The development server's origin too: any page on that port of the user's machine could
  // call the service with the user's token.
  for (const auto* origin : {"https://evil.example", "http://localhost:1420",
                             "http://localhost:1421", "null", "app://localhost.evil"}) {
    const auto preflight =
        http_request(service.port(), "OPTIONS", "/api/ip",
                     {std::string("Origin: ") + origin, "Access-Control-Request-Method: GET"});
    EXPECT_EQ(preflight.status, 403) << origin;
    EXPECT_TRUE(preflight.header("access-control-allow-origin").empty());
    EXPECT_EQ(
        http_request(service.port(), "GET", "/api/ip", {std::string("Origin: ") + origin}).status,
        403);
  }
  // Callers without an origin (the native checks, the updater) are not affected.
  EXPECT_TRUE(
      http_request(service.port(), "GET", "/api/ip").header("access-control-allow-origin").empty());
}

TEST(Cors, OriginsComeFromTheConfiguration) {
  TempFolder dir;
  write_file(dir / "service.json",
             json{{"corsOrigins", {"https://app.example/", "http://localhost:1420"}}}.dump());
  ServiceProcess service(
      {"--config", (dir / "service.json").string(), "--data-dir", (dir / "d").string()});
  for (const auto* origin : {"https://app.example", "http://localhost:1420"}) {
    const auto answer =
        http_request(service.port(), "GET", "/api/ip", {std::string("Origin: ") + origin});
    EXPECT_EQ(answer.status, 200) << origin;
    EXPECT_EQ(answer.header("access-control-allow-origin"), origin);
  }
  EXPECT_EQ(http_request(service.port(), "GET", "/api/ip", {"Origin: app://localhost"}).status,
            403);
}

// --- remote configuration -----------------------------------------------------------------

const std::string kConfigQuery =
    "?channel=stable&platform=win&appVersion=1.4.0&installationId=6b1f";

TEST(DesktopConfig, BuiltInDocument) {
  TempFolder dir;
  ServiceProcess service({"--data-dir", (dir / "data").string()});
  const auto answer = http_request(service.port(), "GET", "/v1/desktop-config.json" + kConfigQuery);
  ASSERT_EQ(answer.status, 200);
  const auto doc = body_of(answer);
  EXPECT_EQ(doc["schemaVersion"], "1.0");
  EXPECT_EQ(doc["minSupportedAppVersion"], "0.0.0");
  EXPECT_EQ(doc["env"], "prod");
  for (const auto* field : {"apiBaseUrl", "fallbackApiBaseUrl", "chromeExtensionUrl",
                            "firefoxExtensionUrl", "termsOfServiceUrl", "privacyPolicyUrl"}) {
    ASSERT_TRUE(doc[field].is_string()) << field;
    EXPECT_FALSE(doc[field].get<std::string>().empty()) << field;
  }
  EXPECT_TRUE(doc["generatedAt"].get<std::string>().ends_with("Z"));
}

TEST(DesktopConfig, LayersChannelPlatformAndOverridesAndFollowsFileChanges) {
  TempFolder dir;
  const json file = {
      {"defaults", {{"minSupportedAppVersion", "1.0.0"}, {"env", "test"}, {"extra", "carried"}}},
      {"channels", {{"beta", {{"minSupportedAppVersion", "1.5.0"}}}}},
      {"platforms", {{"mac", {{"apiBaseUrl", "https://mac.example/api"}}}}},
      {"overrides",
       json::array({{{"channel", "beta"},
                     {"platform", "mac"},
                     {"values", {{"termsOfServiceUrl", nullptr}}}},
                    {{"appVersion", "1.3.0"}, {"values", {{"minSupportedAppVersion", "1.4.0"}}}}})},
      {"defaultsIgnored", true}};
  write_file(dir / "remote.json", file.dump());
  write_file(dir / "service.json", json{{"remoteConfig", {{"file", "remote.json"}}}}.dump());
  ServiceProcess service(
      {"--config", (dir / "service.json").string(), "--data-dir", (dir / "d").string()});

  auto get = [&](const std::string& query) {
    const auto answer = http_request(service.port(), "GET", "/v1/desktop-config.json" + query);
    EXPECT_EQ(answer.status, 200);
    return body_of(answer);
  };
  const auto stable_win = get(kConfigQuery);
  EXPECT_EQ(stable_win["minSupportedAppVersion"], "1.0.0");
  EXPECT_EQ(stable_win["env"], "test");
  EXPECT_EQ(stable_win["extra"], "carried");
  EXPECT_EQ(stable_win["schemaVersion"], "1.0");
  EXPECT_NE(stable_win["apiBaseUrl"], "https://mac.example/api");

  const auto beta_mac = get("?channel=beta&platform=mac&appVersion=1.4.0&installationId=x");
  EXPECT_EQ(beta_mac["minSupportedAppVersion"], "1.5.0");
  EXPECT_EQ(beta_mac["apiBaseUrl"], "https://mac.example/api");
  EXPECT_TRUE(beta_mac["termsOfServiceUrl"].is_null());

  EXPECT_EQ(get("?channel=stable&platform=win&appVersion=1.3.0")["minSupportedAppVersion"],
            "1.4.0");

  // A changed file is in force at the next request; a broken one keeps the last good one.
  std::this_thread::sleep_for(1100ms);
  write_file(dir / "remote.json", json{{"defaults", {{"minSupportedAppVersion", "2.0.0"}}}}.dump());
  EXPECT_EQ(get(kConfigQuery)["minSupportedAppVersion"], "2.0.0");
  std::this_thread::sleep_for(1100ms);
  write_file(dir / "remote.json", "{broken");
  EXPECT_EQ(get(kConfigQuery)["minSupportedAppVersion"], "2.0.0");
  EXPECT_NE(service.log().find("remote_config_unreadable"), std::string::npos);

  EXPECT_EQ(http_request(service.port(), "GET",
                         "/v1/desktop-config.json?channel=" + std::string(200, 'c'))
                .status,
            400);
}

TEST(DesktopConfig, RefusesToStartWithAMisshapenFile) {
  TempFolder dir;
  write_file(dir / "remote.json", json{{"channels", {{"beta", "not an object"}}}}.dump());
  write_file(dir / "service.json", json{{"remoteConfig", {{"file", "remote.json"}}}}.dump());
  EXPECT_THROW(ServiceProcess({"--config", (dir / "service.json").string(), "--data-dir",
                               (dir / "d").string()}),
               std::runtime_error);
}

TEST(DesktopConfig, RefusesFieldsOfTheWrongTypes) {
  // Each file sets one field the application reads as text to a value of another type.
  for (const json& file : {
           json{{"defaults", {{"minSupportedAppVersion", 1.5}}}},
           json{{"defaults", {{"env", nullptr}}}},
           json{{"channels", {{"stable", {{"apiBaseUrl", {"https://a.test/api"}}}}}}},
           json{{"platforms", {{"win", {{"termsOfServiceUrl", {{"href", "x"}}}}}}}},
           json{{"overrides", json::array({{{"values", {{"privacyPolicyUrl", true}}}}})}},
       }) {
    TempFolder dir;
    write_file(dir / "remote.json", file.dump());
    write_file(dir / "service.json", json{{"remoteConfig", {{"file", "remote.json"}}}}.dump());
    EXPECT_THROW(ServiceProcess({"--config", (dir / "service.json").string(), "--data-dir",
                                 (dir / "d").string()}),
                 std::runtime_error)
        << file.dump();
  }

  // A running service keeps serving the last good document when the file takes a wrong type.
  TempFolder dir;
  write_file(dir / "remote.json", json{{"defaults", {{"minSupportedAppVersion", "1.2.0"}}}}.dump());
  write_file(dir / "service.json", json{{"remoteConfig", {{"file", "remote.json"}}}}.dump());
  ServiceProcess service(
      {"--config", (dir / "service.json").string(), "--data-dir", (dir / "d").string()});
  std::this_thread::sleep_for(1100ms);
  write_file(dir / "remote.json",
             json{{"defaults", {{"minSupportedAppVersion", 1.5}, {"env", "changed"}}}}.dump());
  const auto answer = http_request(service.port(), "GET", "/v1/desktop-config.json" + kConfigQuery);
  ASSERT_EQ(answer.status, 200);
  const auto doc = body_of(answer);
  EXPECT_EQ(doc["minSupportedAppVersion"], "1.2.0");
  EXPECT_EQ(doc["env"], "prod");
  EXPECT_NE(service.log().find("remote_config_unreadable"), std::string::npos);
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The file is read by the one JSON rule of the service: one nested past the limit (some 300 KB of
// brackets, which took the whole service down at the first request) stops the start, or keeps
// the last good document in force when it appears later; one nested within the limit is served
// whole, and no deeper than it was read.
TEST(DesktopConfig, ReadsOnlyFilesWithinTheNestingLimit) {
  TempFolder dir;
  write_file(dir / "service.json", json{{"remoteConfig", {{"file", "remote.json"}}}}.dump());
  const std::vector<std::string> flags = {"--config", (dir / "service.json").string(), "--data-dir",
                                          (dir / "d").string()};
  write_file(dir / "remote.json", R"({"defaults": {"extra": )" + nested(150'000) + "}}");
  EXPECT_THROW(ServiceProcess{flags}, std::runtime_error);

  write_file(dir / "remote.json",
             R"({"defaults": {"minSupportedAppVersion": "1.2.0", "extra": )" + nested(500) + "}}");
  ServiceProcess service(flags);
  auto get = [&] {
    const auto answer =
        http_request(service.port(), "GET", "/v1/desktop-config.json" + kConfigQuery);
    EXPECT_EQ(answer.status, 200);
    return body_of(answer);
  };
  const json served = get();
  EXPECT_EQ(served["minSupportedAppVersion"], "1.2.0");
  std::size_t depth = 0;
  for (const json* value = &served["extra"]; value->is_array(); value = &value->front()) {
    ++depth;
    if (value->empty()) break;
  }
  EXPECT_EQ(depth, 500u);

  std::this_thread::sleep_for(1100ms);
  write_file(dir / "remote.json", R"({"defaults": {"minSupportedAppVersion": "9.0.0", "extra": )" +
                                      nested(150'000) + "}}");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get()["minSupportedAppVersion"], "1.2.0");
  EXPECT_NE(service.log().find("nested deeper than 512"), std::string::npos) << service.log();
}

// --- update feed --------------------------------------------------------------------------

class UpdateFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    key_ = minisign::generate_secret_key();
    write_file(dir_ / "update.pub", minisign::public_key_file(key_.public_key()));
  }

  // A release folder with one signed package per target.
  void publish(const std::string& folder, json manifest,
               std::vector<std::pair<std::string, std::string>> files) {
    const auto base = dir_ / "data" / "releases" / folder;
    for (const auto& [name, content] : files) {
      write_file(base / name, content);
      const auto bytes =
          std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
      write_file(base / (name + ".minisig"), minisign::sign(key_, bytes, "file:" + name, "test"));
    }
    write_file(base / "release.json", manifest.dump());
  }

  std::unique_ptr<ServiceProcess> start(const json& config = json::object(),
                                        std::vector<std::string> flags = {}) {
    write_file(dir_ / "service.json", config.dump());
    flags.insert(flags.end(), {"--config", (dir_ / "service.json").string(), "--data-dir",
                               (dir_ / "data").string()});
    return std::make_unique<ServiceProcess>(std::move(flags));
  }

  TempFolder dir_;
  minisign::SecretKey key_;
};

TEST_F(UpdateFeed, NoContentWhileNothingIsPublished) {
  auto service = start();
  EXPECT_EQ(
      http_request(service->port(), "GET", "/v1/latest.json", {"Accept: application/json"}).status,
      204);
  // A folder without release.json is not published yet.
  write_file(dir_ / "data" / "releases" / "1.9.0" / "Kestrilo.exe", "x");
  EXPECT_EQ(http_request(service->port(), "GET", "/v1/latest.json").status, 204);
}

TEST_F(UpdateFeed, OffersTheNewestReleaseWithSignedPackagesItServes) {
  const std::string exe(300000, '\x4d');
  const std::string msi = "msi package";
  publish("1.5.0", {{"version", "1.5.0"}, {"platforms", {{"windows-x86_64", {{"file", "a.exe"}}}}}},
          {{"a.exe", "old"}});
  publish("1.10.0",
          {{"version", "1.10.0"},
           {"notes", "Faster checks"},
           {"pub_date", "2026-12-01T09:30:00Z"},
           {"platforms",
            {{"windows-x86_64", {{"file", "Kestrilo_1.10.0_x64-setup.exe"}}},
             {"windows-x86_64-msi", {{"file", "Kestrilo_1.10.0_x64_en-US.msi"}}}}}},
          {{"Kestrilo_1.10.0_x64-setup.exe", exe}, {"Kestrilo_1.10.0_x64_en-US.msi", msi}});
  publish("1.11.0-beta.1",
          {{"version", "1.11.0-beta.1"}, {"platforms", {{"windows-x86_64", {{"file", "b.exe"}}}}}},
          {{"b.exe", "beta"}});
  // Not offered: a date that is not RFC 3339, a version that is not semantic, an unsigned package.
  publish("2.0.0",
          {{"version", "2.0.0"},
           {"pub_date", "1 Dec 2026"},
           {"platforms", {{"windows-x86_64", {{"file", "c.exe"}}}}}},
          {{"c.exe", "bad date"}});
  publish("3", {{"version", "3"}, {"platforms", {{"windows-x86_64", {{"file", "d.exe"}}}}}},
          {{"d.exe", "d"}});
  write_file(dir_ / "data" / "releases" / "4.0.0" / "e.exe", "unsigned");
  write_file(
      dir_ / "data" / "releases" / "4.0.0" / "release.json",
      json{{"version", "4.0.0"}, {"platforms", {{"windows-x86_64", {{"file", "e.exe"}}}}}}.dump());

  auto service = start();
  const auto answer = http_request(service->port(), "GET", "/v1/latest.json",
                                   {"Accept: application/json", "Host: updates.kestrilo.test"});
  ASSERT_EQ(answer.status, 200);
  const auto feed = body_of(answer);
  EXPECT_EQ(feed["version"], "1.11.0-beta.1") << "pre-releases rank below their release only";

  // Withdraw the beta: the newest release is 1.10.0.
  std::filesystem::remove(dir_ / "data" / "releases" / "1.11.0-beta.1" / "release.json");
  const auto doc = body_of(
      http_request(service->port(), "GET", "/v1/latest.json", {"Host: updates.kestrilo.test"}));
  EXPECT_EQ(doc["version"], "1.10.0");
  EXPECT_EQ(doc["notes"], "Faster checks");
  EXPECT_EQ(doc["pub_date"], "2026-12-01T09:30:00Z");
  ASSERT_EQ(doc["platforms"].size(), 2u);
  const auto& nsis = doc["platforms"]["windows-x86_64"];
  // No public base and no service host configured: the address the service listens on.
  EXPECT_EQ(nsis["url"], "http://127.0.0.1:" + std::to_string(service->port()) +
                             "/v1/releases/1.10.0/Kestrilo_1.10.0_x64-setup.exe");

  // The package as served verifies against the signature in the feed, with Debian's minisign.
  const auto package =
      http_request(service->port(), "GET", "/v1/releases/1.10.0/Kestrilo_1.10.0_x64-setup.exe",
                   {"Accept: application/octet-stream"});
  ASSERT_EQ(package.status, 200);
  EXPECT_EQ(package.body, exe);
  EXPECT_EQ(package.header("content-length"), std::to_string(exe.size()));
  const auto signature = minisign::base64_decode(nsis["signature"].get<std::string>());
  write_file(dir_ / "check" / "pkg.exe", package.body);
  write_file(dir_ / "check" / "pkg.exe.minisig", signature);
  if (std::system("command -v minisign >/dev/null 2>&1") == 0) {
    const auto command = "minisign -V -q -p " + (dir_ / "update.pub").string() + " -m " +
                         (dir_ / "check" / "pkg.exe").string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(package.body.data()), package.body.size());
  EXPECT_TRUE(minisign::verify(key_.public_key(), bytes, signature));

  const auto head =
      http_request(service->port(), "HEAD", "/v1/releases/1.10.0/Kestrilo_1.10.0_x64-setup.exe");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(exe.size()));

  // Only listed packages of published releases are served.
  for (const auto* target :
       {"/v1/releases/1.10.0/release.json",
        "/v1/releases/1.10.0/Kestrilo_1.10.0_x64-setup.exe.minisig", "/v1/releases/4.0.0/e.exe",
        "/v1/releases/1.10.0/..%2F1.5.0%2Fa.exe", "/v1/releases/..%2F..%2Fetc/passwd"}) {
    EXPECT_EQ(http_request(service->port(), "GET", target).status, 404) << target;
  }
}

// A cache in front of the service keeps the feed it was given for every client: what the
// package addresses name never comes from the request's Host header alone.
TEST_F(UpdateFeed, PackageAddressesComeFromTheConfigurationNotTheRequest) {
  publish("1.5.0", {{"version", "1.5.0"}, {"platforms", {{"windows-x86_64", {{"file", "a.exe"}}}}}},
          {{"a.exe", "package"}});
  auto url_of = [](const ServiceProcess& service, std::vector<std::string> headers) {
    const auto answer = http_request(service.port(), "GET", "/v1/latest.json", headers);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return body_of(answer)["platforms"]["windows-x86_64"]["url"].get<std::string>();
  };
  const std::string path = "/v1/releases/1.5.0/a.exe";
  {
    auto service = start();
    const std::string port = std::to_string(service->port());
    for (const auto* host : {"Host: evil.example", "Host: evil.example:8787", "Host: [::1]:1"}) {
      EXPECT_EQ(url_of(*service, {host}), "http://127.0.0.1:" + port + path) << host;
    }
  }
  {
    auto service = start({{"serviceHosts", {"Updates.Kestrilo.Test", "svc.kestrilo.test"}}},
                         {"--trusted-proxy", "127.0.0.0/8"});
    const std::string port = std::to_string(service->port());
    EXPECT_EQ(url_of(*service, {"Host: svc.kestrilo.test"}),
              "http://svc.kestrilo.test:" + port + path);
    EXPECT_EQ(url_of(*service, {"Host: updates.kestrilo.test:6666"}),
              "http://updates.kestrilo.test:" + port + path)
        << "the port is the one the connection came to";
    EXPECT_EQ(url_of(*service, {"Host: evil.updates.kestrilo.test"}),
              "http://updates.kestrilo.test:" + port + path)
        << "a name under a service host gets the configured one";
    // Behind a TLS-terminating hop the hop's port is unknown: the scheme's own.
    EXPECT_EQ(url_of(*service, {"Host: svc.kestrilo.test", "X-Forwarded-Proto: https"}),
              "https://svc.kestrilo.test" + path);
    EXPECT_EQ(
        http_request(service->port(), "GET", "/v1/latest.json", {"Host: evil.example"}).status,
        421);
  }
  {
    auto service = start({{"updates", {{"publicBaseUrl", "https://updates.example/"}}}});
    EXPECT_EQ(url_of(*service, {"Host: evil.example"}), "https://updates.example" + path);
  }
}

// The download page lists what the releases folder publishes, newest first, with links that
// serve the packages; what a release.json holds reaches the page as text, never as markup.
// A release.json the service cannot read (a number beyond a double where the version stands, a
// date nested deep enough to exhaust a stack when written out) costs that release alone: the
// feed and the download page answer with the others, never 500, and the service lives on.
TEST_F(UpdateFeed, AReleaseThatCannotBeReadIsSkippedAndTheOthersServed) {
  const std::string platforms = R"("platforms": {"windows-x86_64": {"file": "a.exe"}})";
  publish("1.5.0", {{"version", "1.5.0"}, {"platforms", {{"windows-x86_64", {{"file", "a.exe"}}}}}},
          {{"a.exe", "package 1.5.0"}});
  for (const auto& [folder, text] : std::vector<std::pair<std::string, std::string>>{
           {"2.0.0", R"({"version": 1e400, )" + platforms + "}"},
           {"2.1.0",
            R"({"version": "2.1.0", "pub_date": )" + nested(150'000) + ", " + platforms + "}"},
           {"2.2.0", R"({"version": "2.2.0", "notes": -1e400, )" + platforms + "}"}}) {
    publish(folder, {{"version", folder}}, {{"a.exe", "package " + folder}});
    write_file(dir_ / "data" / "releases" / folder / "release.json", text);
  }
  auto service = start();
  for (int i = 0; i < 3; ++i) {
    const auto feed = http_request(service->port(), "GET", "/v1/latest.json");
    ASSERT_EQ(feed.status, 200) << feed.body;
    EXPECT_EQ(body_of(feed)["version"], "1.5.0");
    const auto page = http_request(service->port(), "GET", "/download");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("Kestrilo 1.5.0"), std::string::npos);
    EXPECT_EQ(page.body.find("Kestrilo 2."), std::string::npos);
  }
  EXPECT_EQ(http_request(service->port(), "GET", "/v1/releases/2.1.0/a.exe").status, 404);
  const std::string log = service->log();
  for (const char* folder : {"2.0.0", "2.1.0", "2.2.0"}) {
    EXPECT_NE(log.find(std::string("\"folder\":\"") + folder + "\""), std::string::npos)
        << folder << "\n"
        << log;
  }
  EXPECT_EQ(log.find("handler_failed"), std::string::npos) << log;
}

TEST_F(UpdateFeed, TheDownloadPageListsThePublishedReleases) {
  auto service = start();
  auto empty = http_request(service->port(), "GET", "/download");
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("No release is published yet."), std::string::npos);

  publish("1.5.0",
          {{"version", "1.5.0"},
           {"notes", "<script>alert(1)</script> & more"},
           {"pub_date", "2026-11-02T09:00:00Z"},
           {"platforms", {{"windows-x86_64", {{"file", "Kestrilo_1.5.0_x64-setup.exe"}}}}}},
          {{"Kestrilo_1.5.0_x64-setup.exe", "package 1.5.0"}});
  publish(
      "1.10.0",
      {{"version", "1.10.0"},
       {"pub_date", "2026-12-01T09:00:00Z"},
       {"platforms",
        {{"windows-x86_64", {{"file", "a.exe"}}},
         {"linux-x86_64", {{"url", "https://cdn.example/k?a=1&b='2'"}, {"signature", "c2ln"}}}}}},
      {{"a.exe", "package 1.10.0"}});
  const auto page = http_request(service->port(), "GET", "/download");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.header("content-security-policy").find("default-src 'none'"), std::string::npos);
  const auto& html = page.body;
  const auto newer = html.find("Kestrilo 1.10.0"), older = html.find("Kestrilo 1.5.0");
  ASSERT_NE(newer, std::string::npos) << html;
  ASSERT_NE(older, std::string::npos) << html;
  EXPECT_LT(newer, older) << "newest first";
  EXPECT_NE(html.find("2026-12-01"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; more"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("href=\"https://cdn.example/k?a=1&amp;b=&#39;2&#39;\""), std::string::npos);
  const auto link = std::string("href=\"/v1/releases/1.5.0/Kestrilo_1.5.0_x64-setup.exe\"");
  ASSERT_NE(html.find(link), std::string::npos) << html;
  const auto package =
      http_request(service->port(), "GET", "/v1/releases/1.5.0/Kestrilo_1.5.0_x64-setup.exe");
  EXPECT_EQ(package.status, 200);
  EXPECT_EQ(package.body, "package 1.5.0");
}

// --- TLS ----------------------------------------------------------------------------------

TEST(Tls, ServesHttpsWithTheGivenCertificate) {
  if (std::system("command -v openssl >/dev/null 2>&1 && command -v curl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "openssl and curl are needed";
  }
  TempFolder dir;
  const auto cert = (dir / "svc.pem").string();
  const auto key = (dir / "svc.key").string();
  const auto make_cert =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
      "/CN=svc.kestrilo.test "
      "-addext subjectAltName=DNS:svc.kestrilo.test,DNS:*.svc.kestrilo.test -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  ServiceProcess service(
      {"--tls-cert", cert, "--tls-key", key, "--data-dir", (dir / "data").string()});
  const auto port = std::to_string(service.port());
  const auto body = (dir / "body.json").string();
  // The session label in front of the host: the wildcard name verifies.
  const auto fetch = "curl -sf --max-time 10 --cacert " + cert +
                     " --resolve 12345.svc.kestrilo.test:" + port + ":127.0.0.1 -o " + body +
                     " https://12345.svc.kestrilo.test:" + port + "/api/ip";
  ASSERT_EQ(std::system(fetch.c_str()), 0);
  const auto answer = json::parse(read_file(body));
  EXPECT_EQ(answer["ip"], "127.0.0.1");
  // Plain HTTP on the TLS port gets no answer.
  RawConnection plain(service.port());
  plain.send("GET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(statuses_in(plain.receive_all(2s)).empty());
}

// --- lifecycle ----------------------------------------------------------------------------

TEST(Lifecycle, StopsCleanlyOnSigtermWithConnectionsOpen) {
  TempFolder dir;
  ServiceProcess service({"--data-dir", (dir / "data").string()});
  RawConnection idle(service.port());
  RawConnection busy(service.port());
  busy.send("GET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(statuses_in(busy.receive_all(300ms)), std::vector<int>{200});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(service.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  const auto log = service.log();
  EXPECT_NE(log.find("\"event\":\"shutting_down\""), std::string::npos);
  EXPECT_NE(log.find("\"event\":\"stopped\""), std::string::npos);
  // Every log line is one JSON object.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(json::accept(line)) << line;
  }
}

int mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 0777);
}

// The database holds e-mail addresses and password and token hashes: no other user of the
// machine may read it, whatever the umask the service was started with.
TEST(Lifecycle, KeepsTheDataFolderAndTheDatabaseFilesPrivate) {
  TempFolder dir;
  const mode_t umask_before = ::umask(0);
  // A data folder the service creates, and one left by an earlier run with readable files.
  const auto fresh = dir / "fresh" / "data";
  const auto earlier = dir / "earlier";
  std::filesystem::create_directories(earlier);
  std::filesystem::permissions(earlier, std::filesystem::perms(0755));
  for (const auto* name : {"kestrilo.sqlite3", "kestrilo.sqlite3-wal", "kestrilo.sqlite3-shm"}) {
    write_file(earlier / name, "");
    std::filesystem::permissions(earlier / name, std::filesystem::perms(0644));
  }
  auto fresh_service =
      std::make_unique<ServiceProcess>(std::vector<std::string>{"--data-dir", fresh.string()});
  auto earlier_service =
      std::make_unique<ServiceProcess>(std::vector<std::string>{"--data-dir", earlier.string()});
  ::umask(umask_before);
  EXPECT_EQ(mode_of(fresh), 0700);
  EXPECT_EQ(mode_of(earlier), 0755) << "a folder that was there keeps its mode";
  for (const auto& folder : {fresh, earlier}) {
    for (const auto* name : {"kestrilo.sqlite3", "kestrilo.sqlite3-wal", "kestrilo.sqlite3-shm"}) {
      EXPECT_EQ(mode_of(folder / name), 0600) << (folder / name);
    }
  }
  EXPECT_EQ(http_request(fresh_service->port(), "GET", "/api/ip").status, 200);
}

TEST(Lifecycle, RefusesBadFlagsWithAClearMessage) {
  TempFolder dir;
  EXPECT_THROW(ServiceProcess({"--port", "70000"}), std::runtime_error);
  EXPECT_THROW(ServiceProcess({"--tls-cert", (dir / "missing.pem").string()}), std::runtime_error);
  EXPECT_THROW(ServiceProcess({"--trusted-proxy", "not-a-network"}), std::runtime_error);
}

}  // namespace
}  // namespace kestrilo::online::testing
