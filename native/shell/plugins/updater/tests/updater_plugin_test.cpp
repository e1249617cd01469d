// The updater plugin as the page calls it: check, then download_and_install with its progress
// channel, against a loopback HTTPS feed with a test CA.
#include <gtest/gtest.h>

#include <span>

#include "https_test_server.hpp"
#include "kestrilo/formats/minisign.hpp"
#include "kestrilo/shell/app.hpp"
#include "kestrilo/shell/headless.hpp"
#include "kestrilo/shell/plugins.hpp"
#include "kestrilo/test_support/child_process.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/temp_folder.hpp"
#include "test_support.hpp"

namespace kestrilo {
namespace {

namespace ut = kestrilo::updater::testing;
using shell::HeadlessBackend;
using shell::Json;

// Views the string's bytes as unsigned without copying. The span is valid only while s lives.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class UpdaterPluginTest : public ::testing::Test {
 protected:
  // Certificates are made once per suite. The signing key and the server are members, so each test
  // gets new ones.
  static void SetUpTestSuite() {
    certs_ = new test::TempFolder();
    ut::make_test_certificates(certs_->path());
  }
  static void TearDownTestSuite() { delete certs_; }

  void SetUp() override {
    // The program the plugin updates starts as the system's false, exiting 1. A successful install
    // therefore shows as exit 0.
    program_ = work_.path() / "kestrilo";
    test::write_file(program_, ut::program_bytes(false));
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }

  // Publishes the package at /pkg, signed by `signer`, and a feed offering `version`.
  void publish(const std::string& version, const std::string& package,
               const minisign::SecretKey& signer) {
    // signer need not be the key the plugin trusts, which lets a test publish a package the plugin
    // must refuse.
    auto sig = minisign::sign(signer, bytes(package), "timestamp:1\tfile:kestrilo", "test");
    server_.route("/pkg", ut::Route(200, package, "application/octet-stream"));
    // notes and pub_date reach the page as body and date in check's answer.
    Json feed = {{"version", version},
                 {"notes", "Faster checks"},
                 {"pub_date", "2026-12-01T09:00:00Z"},
                 {"platforms",
                  {{"linux-x86_64",
                    {{"url", server_.base() + "/pkg"},
                     {"signature", minisign::base64_encode(bytes(sig))}}}}}};
    server_.route("/v1/latest.json", ut::Route(200, feed.dump()));
  }

  // An application with window "main", the updater plugin and a grant of its commands, whose
  // page is `script`.
  shell::Result<int> run(std::function<void(HeadlessBackend&)> script) {
    shell::Context context;
    context.package.product_name = "Kestrilo";
    context.package.version = "1.4.0";
    context.config.identifier = "com.orvalis.kestrilo.test";
    context.config.windows.push_back(shell::WindowConfig{});
    // The plugin trusts key_'s public key and installs in quiet mode on Windows.
    context.config.plugins["updater"] = {
        {"endpoints", {server_.base() + "/v1/latest.json"}},
        {"pubkey", minisign::public_key_setting(key_.public_key())},
        {"windows", {{"installMode", "quiet"}}}};
    // Grants all four updater commands to window main for the local origin.
    auto authority = shell::PermissionAuthority::from_capability(
        R"({"identifier": "test", "windows": ["main"], "local": true, "permissions": [
             "updater:allow-check", "updater:allow-download", "updater:allow-install",
             "updater:allow-download-and-install"]})",
        {std::string(shell::kLocalOrigin)});
    // A failure to build the authority or the app is returned as run's error, so tests can assert
    // on its message.
    if (!authority) return authority.error();
    context.authority = std::move(*authority);

    auto backend = std::make_unique<HeadlessBackend>();
    HeadlessBackend* page = backend.get();
    // The page script runs the test's code and then quits with 0, so app->run returns once that
    // code is done.
    page->set_script([script = std::move(script)](HeadlessBackend& p) {
      script(p);
      p.quit(0);
    });
    shell::Builder builder;
    builder.worker_threads(2).arguments({"/usr/bin/kestrilo"}).backend(std::move(backend));
    // installer_kind_ is read when run is called, so a test can change it between runs.
    builder.plugin(shell::plugins::updater({program_, certs_->path() / "ca.pem", installer_kind_}));
    auto app = builder.build(std::move(context));
    if (!app) return app.error();
    return app->run();
  }

  static inline test::TempFolder* certs_ = nullptr;
  test::TempFolder work_;
  std::filesystem::path program_;
  std::string installer_kind_ = "nsis";
  minisign::SecretKey key_ = minisign::generate_secret_key();
  // This initializer runs after SetUpTestSuite has made the certificates, so the server's
  // certificate files exist when the fixture is built.
  ut::HttpsTestServer server_{certs_->path() / "server.pem", certs_->path() / "server.key"};
};

TEST_F(UpdaterPluginTest, ChecksDownloadsAndInstallsWithProgress) {
  const std::string package = ut::program_bytes(true);
  publish("1.5.0", package, key_);
  HeadlessBackend::Reply checked, installed;
  std::vector<Json> progress;
  auto result = run([&](HeadlessBackend& page) {
    checked = page.call("main", "plugin:updater|check");
    // onEvent 41 names a listener. The events sent to it are collected after the call returns.
    installed = page.call("main", "plugin:updater|download_and_install",
                          {{"version", "1.5.0"}, {"onEvent", 41}});
    for (const auto& e : page.events()) {
      if (e.listener == 41) progress.push_back(e.payload);
    }
  });
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  EXPECT_EQ(checked.value, (Json{{"currentVersion", "1.4.0"},
                                 {"version", "1.5.0"},
                                 {"date", "2026-12-01T09:00:00Z"},
                                 {"body", "Faster checks"}}));
  ASSERT_TRUE(installed.ok) << installed.value.dump();
  EXPECT_EQ(test::run_command({program_.string()}), 0);

  // Expects at least Started, one Progress and Finished.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(),
            (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(progress.back(), (Json{{"event", "Finished"}}));
  std::size_t received = 0;
  // Every event between the first and the last must be Progress. Their chunkLength values must add
  // up to the package size.
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["event"], "Progress");
    received += progress[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, package.size());
}

TEST_F(UpdaterPluginTest, RefusesAPackageSignedWithAnotherKey) {
  // Signs with a fresh key instead of key_, so the signature does not verify against the plugin's
  // key.
  publish("1.5.0", ut::program_bytes(true), minisign::generate_secret_key());
  HeadlessBackend::Reply installed;
  auto result = run([&](HeadlessBackend& page) {
    ASSERT_TRUE(page.call("main", "plugin:updater|check").ok);
    installed = page.call("main", "plugin:updater|download_and_install", {{"version", "1.5.0"}});
  });
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(installed.ok);
  // A failed call's value is its error message as a string.
  EXPECT_NE(installed.value.get<std::string>().find("does not verify"), std::string::npos);
  EXPECT_EQ(test::run_command({program_.string()}), 1);  // the old program, unchanged
}

// The installer kind the program was packaged with is one the updater knows, or the program
// does not start.
TEST_F(UpdaterPluginTest, RefusesAnInstallerKindItDoesNotKnow) {
  publish("1.5.0", ut::program_bytes(true), key_);
  // Both msi and an empty kind let the app build and the check succeed.
  for (const char* kind : {"msi", ""}) {
    installer_kind_ = kind;
    auto result = run(
        [](HeadlessBackend& page) { EXPECT_TRUE(page.call("main", "plugin:updater|check").ok); });
    EXPECT_TRUE(result) << kind << ": " << result.error().message;
  }
  installer_kind_ = "exe";
  // With exe, the build fails, so the page never runs and run returns the error.
  auto result = run([](HeadlessBackend&) { ADD_FAILURE() << "the page ran"; });
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("unknown installer kind exe"), std::string::npos)
      << result.error().message;
}

TEST_F(UpdaterPluginTest, AnswersNullWithoutUpdateAndRefusesAnUncheckedInstall) {
  // The feed offers the running version 1.4.0, so check answers null.
  publish("1.4.0", ut::program_bytes(true), key_);
  HeadlessBackend::Reply unchecked, checked, after;
  auto result = run([&](HeadlessBackend& page) {
    // download_and_install before any check is refused. install after a check that found nothing
    // is refused as well.
    unchecked = page.call("main", "plugin:updater|download_and_install", {{"version", "1.4.0"}});
    checked = page.call("main", "plugin:updater|check");
    after = page.call("main", "plugin:updater|install", {{"version", "1.4.0"}});
  });
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(unchecked.ok);
  ASSERT_TRUE(checked.ok);
  EXPECT_TRUE(checked.value.is_null());
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(test::run_command({program_.string()}), 1);
}

}  // namespace
}  // namespace kestrilo

namespace kestrilo {
namespace {

TEST(UpdaterRestart, StartsTheReplacedProgramFile) {
  test::TempFolder dir;
  auto child = dir.path() / "kestrilo";
  // The child is copied into a temp folder because it overwrites its own program file when it
  // runs.
  std::filesystem::copy_file(KESTRILO_RESTART_CHILD, child);
  // 0: the new program (true) ran; 3: the old image was started again.
  EXPECT_EQ(test::run_command({child.string()}), 0);
}

}  // namespace
}  // namespace kestrilo
