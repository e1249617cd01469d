// The updater against a loopback HTTPS server with a test CA: the feed's answers, the
// transport's refusals, the download's progress, and install-or-refuse by signature.
#include <gtest/gtest.h>

#include <memory>
#include <span>

#include "https_test_server.hpp"
#include "kestrilo/formats/minisign.hpp"
#include "kestrilo/test_support/child_process.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/temp_folder.hpp"
#include "test_support.hpp"
#include "update_client.hpp"

namespace kestrilo::updater {
namespace {

using test::TempFolder;
using testing::HttpsTestServer;
using testing::Route;

// Views the string's bytes as unsigned without copying. The span is valid only while s lives and
// is unchanged.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class UpdateClientTest : public ::testing::Test {
 protected:
  // The certificates and signing key are made once for the suite and freed in TearDownTestSuite.
  // They are kept on the heap, behind static pointers, for that span.
  static void SetUpTestSuite() {
    certs_ = new TempFolder();
    testing::make_test_certificates(certs_->path());
    key_ = new minisign::SecretKey(minisign::generate_secret_key());
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete key_;
  }

  void SetUp() override {
    // Each test gets a fresh server with the CA-signed certificate. It also gets a program file
    // that is the system's false, which exits 1 until an install replaces it.
    server_ = std::make_unique<HttpsTestServer>(certs_->path() / "server.pem",
                                                certs_->path() / "server.key");
    program_ = dir_.path() / "kestrilo";
    test::write_file(program_, testing::program_bytes(false));
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }

  // Builds a client for running version 1.4.0 that checks either the given endpoint or this
  // server's feed. ca names a file in the certificate folder. An empty ca leaves the bundle empty.
  UpdateClient client(std::string endpoint = {}, std::string ca = "ca.pem") const {
    UpdaterSettings settings;
    settings.endpoints = {endpoint.empty() ? server_->base() + "/v1/latest.json" : endpoint};
    settings.pubkey = minisign::public_key_setting(key_->public_key());
    UpdaterEnvironment env;
    env.current_version = *SemanticVersion::parse("1.4.0");
    env.install.program = program_;
    env.user_agent = "kestrilo-test";
    env.ca_bundle = ca.empty() ? std::string() : (certs_->path() / ca).string();
    env.check_timeout = std::chrono::seconds(10);
    return UpdateClient(settings, env);
  }

  // Publishes `package` at /pkg with a signature made by `key`, and a feed offering it.
  std::string signature(const std::string& package, const minisign::SecretKey& key) const {
    // Returns the minisign signature in base64, as a feed carries it, with two fixed comment
    // strings.
    return minisign::base64_encode(
        bytes(minisign::sign(key, bytes(package), "timestamp:1\tfile:kestrilo", "test")));
  }
  void publish(const std::string& package, const std::string& sig, bool chunked = false) {
    // With chunked set, the server sends the package in 100000-byte pieces without a
    // Content-Length. Otherwise it sends the length.
    Route pkg{200, package, "application/octet-stream", chunked, 100000};
    server_->route("/pkg", pkg);
    nlohmann::json feed = {
        {"version", "1.5.0"},
        {"pub_date", "2026-12-01T09:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", server_->base() + "/pkg"}, {"signature", sig}}}}}};
    server_->route("/v1/latest.json", Route{200, feed.dump()});
  }

  static inline TempFolder* certs_ = nullptr;
  static inline minisign::SecretKey* key_ = nullptr;
  TempFolder dir_;
  std::filesystem::path program_;
  std::unique_ptr<HttpsTestServer> server_;
};

TEST_F(UpdateClientTest, ReadsTheFeedsAnswers) {
  struct Case {
    const char* name;
    Route route;
    const char* expect;  // "" none, a version, or "!" and part of the error
  };
  // Only versions above the running 1.4.0 make an offer, so 204, older and equal give none. 2 <<
  // 20 is 2097152 bytes of spaces, which the client rejects as too large.
  const Case cases[] = {
      {"204", Route{204, ""}, ""},
      {"older", Route{200, R"({"version": "1.3.0", "url": "https://x/p", "signature": "s"})"}, ""},
      {"equal", Route{200, R"({"version": "1.4.0", "url": "https://x/p", "signature": "s"})"}, ""},
      {"newer", Route{200, R"({"version": "1.4.1", "url": "https://x/p", "signature": "s"})"},
       "1.4.1"},
      {"newer, chunked",
       Route{200, R"({"version": "2.0.0", "url": "https://x/p", "signature": "s"})",
             "application/json", true, 5},
       "2.0.0"},
      {"missing target",
       Route{
           200,
           R"({"version": "1.5.0", "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})"},
       "!no package for linux-x86_64"},
      {"bad pub_date",
       Route{200,
             R"({"version": "1.5.0", "pub_date": "2026-12-01", "url": "u", "signature": "s"})"},
       "!pub_date"},
      {"missing url", Route{200, R"({"version": "1.5.0", "signature": "s"})"}, "!`url`"},
      {"missing signature", Route{200, R"({"version": "1.5.0", "url": "u"})"}, "!`signature`"},
      {"server error", Route{500, "oops", "text/plain"}, "!status 500"},
      {"not found", Route{404, "", "text/plain"}, "!status 404"},
      {"not a document", Route{200, "<html></html>", "text/html"}, "!not a JSON object"},
      {"too large", Route{200, std::string(2 << 20, ' ')}, "!larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->route("/v1/latest.json", c.route);
    // A leading ! marks an expected error. The rest of the string, c.expect + 1, must appear in
    // the error's message.
    if (c.expect[0] == '!') {
      try {
        (void)client().check();
        ADD_FAILURE() << "no error";
      } catch (const UpdateError& e) {
        EXPECT_NE(std::string(e.what()).find(c.expect + 1), std::string::npos) << e.what();
      }
      continue;
    }
    auto offer = client().check();
    // No offer compares as the empty string, which matches the empty expect of the none cases.
    EXPECT_EQ(offer ? offer->version : std::string(), c.expect);
  }
  // Every request the checks made asked for JSON.
  for (const auto& seen : server_->requests()) EXPECT_EQ(seen.accept, "application/json");
}

TEST_F(UpdateClientTest, AsksTheNextEndpointWhenOneFails) {
  server_->route("/v1/latest.json",
                 Route{200, R"({"version": "1.5.0", "url": "https://x/p", "signature": "s"})"});
  UpdaterSettings settings;
  // The first endpoint answers 404. The client counts that as a failure and asks the second
  // endpoint.
  settings.endpoints = {server_->base() + "/missing", server_->base() + "/v1/latest.json"};
  // A pubkey of k is enough here because the test only checks and never downloads.
  settings.pubkey = "k";
  // Reuses the default client's environment, so the test CA still applies.
  UpdateClient two(settings, client().environment());
  auto offer = two.check();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "1.5.0");
}

TEST_F(UpdateClientTest, RefusesPlainHttpAndUnverifiedPeers) {
  HttpsTestServer plain({}, {});
  plain.route("/v1/latest.json",
              Route{200, R"({"version": "9.0.0", "url": "u", "signature": "s"})"});
  EXPECT_THROW((void)client(plain.base() + "/v1/latest.json").check(), UpdateError);
  EXPECT_EQ(plain.connections(), 0);  // refused before any connection

  HttpsTestServer self_signed(certs_->path() / "self-signed.pem",
                              certs_->path() / "self-signed.key");
  HttpsTestServer wrong_host(certs_->path() / "wrong-host.pem", certs_->path() / "wrong-host.key");
  // One certificate chains to no known CA, and the other names only wrong.example. Each server
  // accepts the connection, yet the client fails before any request is recorded.
  for (auto* server : {&self_signed, &wrong_host}) {
    server->route("/v1/latest.json",
                  Route{200, R"({"version": "9.0.0", "url": "u", "signature": "s"})"});
    EXPECT_THROW((void)client(server->base() + "/v1/latest.json").check(), UpdateError);
    EXPECT_TRUE(server->requests().empty());
  }
  // The system's trust store does not hold the test CA.
  server_->route("/v1/latest.json", Route{204, ""});
  // With an empty ca, the same 204 route fails. With the default ca.pem, it succeeds.
  EXPECT_THROW((void)client({}, "").check(), UpdateError);
  EXPECT_NO_THROW((void)client().check());

  // A redirect to plain http is not followed.
  server_->route("/v1/latest.json",
                 Route{302, "", "text/plain", false, 0, plain.base() + "/v1/latest.json"});
  // The redirect points at the plain server. The client fails instead of following it, as the
  // unchanged connection count shows.
  EXPECT_THROW((void)client().check(), UpdateError);
  EXPECT_EQ(plain.connections(), 0);
}

// Turns download callbacks into a compact list: Started with the length or none, runs of progress
// calls merged into one Progress, then Finished. received sums every chunk size.
struct Recorded {
  std::vector<std::string> events;
  std::size_t received = 0;
  // The lambdas capture this, so the Recorded object must outlive the download that calls them.
  DownloadEvents sink() {
    return {
        [this](std::optional<std::uint64_t> length) {
          events.push_back("Started:" + (length ? std::to_string(*length) : std::string("none")));
        },
        [this](std::size_t chunk) {
          if (events.empty() || events.back() != "Progress") events.push_back("Progress");
          received += chunk;
        },
        [this] { events.push_back("Finished"); }};
  }
};

TEST_F(UpdateClientTest, ReportsProgressWithAndWithoutLength) {
  const std::string package = testing::program_bytes(true);
  // With a length, Started carries the package size. When chunked, there is no Content-Length, so
  // Started carries none.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    publish(package, signature(package, *key_), chunked);
    auto offer = client().check();
    ASSERT_TRUE(offer);
    Recorded seen;
    auto verified = client().download(*offer, seen.sink());
    EXPECT_EQ(verified, package);
    std::string started = chunked ? "Started:none" : "Started:" + std::to_string(package.size());
    EXPECT_EQ(seen.events, (std::vector<std::string>{started, "Progress", "Finished"}));
    EXPECT_EQ(seen.received, package.size());
  }
  // The last request was the package download, which asked for octet-stream.
  EXPECT_EQ(server_->requests().back().accept, "application/octet-stream");
}

TEST_F(UpdateClientTest, InstallsOnlyAVerifiedPackage) {
  const std::string package = testing::program_bytes(true);
  auto other = minisign::generate_secret_key();
  std::string altered = package;
  // Flipping one bit in the middle makes the original signature no longer match the package.
  altered[altered.size() / 2] ^= 1;
  // The signature of nothing case is the base64 of a single byte, too short to be a signature.
  const std::pair<const char*, std::pair<std::string, std::string>> refused[] = {
      {"other key", {package, signature(package, other)}},
      {"altered after signing", {altered, signature(package, *key_)}},
      {"malformed signature", {package, "%%%not-base64%%%"}},
      {"signature of nothing", {package, minisign::base64_encode(bytes(std::string("x")))}},
  };
  for (const auto& [name, published] : refused) {
    SCOPED_TRACE(name);
    publish(published.first, published.second);
    auto updater = client();
    auto offer = updater.check();
    ASSERT_TRUE(offer);
    Recorded seen;
    EXPECT_THROW((void)updater.download(*offer, seen.sink()), UpdateError);
    EXPECT_EQ(seen.events.back(), "Finished");  // downloaded, then refused
    // The program still exits 1 as false, so the refused package left the file untouched.
    EXPECT_EQ(test::run_command({program_.string()}), 1);
  }

  publish(package, signature(package, *key_));
  auto updater = client();
  auto offer = updater.check();
  ASSERT_TRUE(offer);
  Recorded seen;
  auto verified = updater.download(*offer, seen.sink());
  // Installing the verified bytes replaces the program file with true, which now exits 0. The
  // outcome asks for a restart.
  EXPECT_EQ(updater.install(verified), InstallOutcome::restart);
  EXPECT_EQ(test::run_command({program_.string()}), 0);
}

TEST_F(UpdateClientTest, RefusesADownloadThatFailsBeforeAnyByte) {
  // The package route is overwritten with a 404, so the feed still points at /pkg but the download
  // fails.
  publish("x", "s");
  server_->route("/pkg", Route{404, "gone", "text/plain"});
  auto offer = client().check();
  ASSERT_TRUE(offer);
  Recorded seen;
  try {
    (void)client().download(*offer, seen.sink());
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_NE(std::string(e.what()).find("status 404"), std::string::npos) << e.what();
  }
  // Not even Started fired, because the failure came before any body byte.
  EXPECT_TRUE(seen.events.empty());
}

}  // namespace
}  // namespace kestrilo::updater
