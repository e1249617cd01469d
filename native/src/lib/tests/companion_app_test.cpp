// The companion host's registration at start-up and its route, in the headless shell with the
// real configuration: the setup hook's roads and run_kestrilo_async through the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "deep_link.hpp"
#include "dispatcher.hpp"
#include "headless_app.hpp"
#include "kestrilo/platform/registry.hpp"
#include "kestrilo/test_support/scoped_env.hpp"
#include "setup.hpp"
#include "windows_folders.hpp"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;
using namespace std::chrono_literals;

// registry() reads the default value under these keys; the kChromeKey value is compared with a
// full manifest path, while kFirefoxKey is only checked for presence or absence.
constexpr const char* kChromeKey =
    "Software\\Google\\Chrome\\NativeMessagingHosts\\com.kestrilo.host";
constexpr const char* kFirefoxKey = "Software\\Mozilla\\NativeMessagingHosts\\com.kestrilo.host";

class CompanionApp : public testing::Test {
 public:
  // What one start leaves behind: everything printed to stdout and stderr, and whether the page's
  // command came back ok.
  struct Start {
    std::string out;
    std::string err;
    bool page_served = false;  // the page's first command was answered after the hook
  };

  // One start: the setup hook, then a page that calls a command and ends the loop.
  Start start() {
    // A fresh app for each start: manage supplies the DeepLinkState that consume_pending_deep_link
    // reads, setup installs on_setup as the start-up hook, and dispatch_command routes the page's
    // calls.
    test::HeadlessApp app;
    app.builder.manage(DeepLinkState{});
    app.builder.setup(on_setup).invoke_handler(dispatch_command);
    // Both streams are captured before run so that whatever the hook prints lands in out and err;
    // they are read back only after run has returned.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Start result;
    auto ran = app.run([&](shell::HeadlessBackend& page, const shell::AppHandle&) {
      // The callback runs after the hook, so a true ok here shows the page was served even when
      // the hook reported a failure.
      result.page_served = page.call("main", "consume_pending_deep_link").ok;
    });
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    // A failed run is reported, but the captured text is still returned so the caller's own checks
    // also show.
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
    return result;
  }

  fs::path flag() const { return folders_.root() / "data" / "com.orvalis.kestrilo" / ".installed"; }
  fs::path chrome_manifest() const { return windows_.chrome_manifest(); }
  fs::path firefox_manifest() const { return windows_.firefox_manifest(); }
  // Gives an empty optional both when the read fails and when it succeeds with no value, so a
  // missing key and an unset value compare the same.
  static std::optional<std::string> registry(const char* key) {
    auto value = platform::read_default_value(key);
    return value.ok() ? *value : std::nullopt;
  }

  // folders_ is declared before windows_, so the root exists when windows_ is built from it.
  test::TempFolders folders_;
  const test::WindowsFolders windows_{folders_.root()};
};

TEST_F(CompanionApp, EveryStartRegistersBothHostsAndWritesTheFlag) {
  // There are two passes, and the flag is removed at the end of each, so the second start must
  // register and write the flag again instead of relying on the first run.
  for (int run = 0; run < 2; ++run) {
    const Start s = start();
    EXPECT_TRUE(s.page_served);
    EXPECT_EQ(s.err, "");
    // rfind at position 0 is a prefix test: the very first thing printed must be the resource
    // directory line.
    EXPECT_EQ(s.out.rfind("Resource directory: \"", 0), 0U) << s.out;
    EXPECT_NE(s.out.find("[install_native_host] written manifest content:\n{\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(chrome_manifest()));
    EXPECT_TRUE(fs::exists(firefox_manifest()));
    EXPECT_TRUE(fs::exists(flag()));
    // The expected registry value uses backslashes, so a temp path such as /tmp/x/local becomes
    // \tmp\x\local before the manifest's relative path is added.
    std::string local = windows_.local.string();
    std::replace(local.begin(), local.end(), '/', '\\');
    EXPECT_EQ(registry(kChromeKey),
              local + "\\Google\\Chrome\\User Data\\NativeMessagingHosts\\com.kestrilo.host.json");
    EXPECT_NE(registry(kFirefoxKey), std::nullopt);
    fs::remove(flag());
  }
}

TEST_F(CompanionApp, WithoutLocalAppDataTheChromeLineIsPrintedAndTheAppRuns) {
  // With LOCALAPPDATA removed, only the chrome line reaches stderr; the firefox manifest, its key
  // and the flag are all absent, yet the page is still served.
  ScopedEnv unset("LOCALAPPDATA", std::nullopt);
  const Start s = start();
  EXPECT_TRUE(s.page_served);
  EXPECT_EQ(s.err, test::kChromeHostFolderUnknown);
  EXPECT_FALSE(fs::exists(firefox_manifest()));
  EXPECT_FALSE(fs::exists(flag()));
  EXPECT_EQ(registry(kFirefoxKey), std::nullopt);
}

TEST_F(CompanionApp, AFirefoxFailureStillWritesTheFlag) {
  // With only APPDATA removed, the firefox error is printed but the flag is still written, so that
  // failure does not keep the hook from its last step.
  ScopedEnv unset("APPDATA", std::nullopt);
  const Start s = start();
  EXPECT_TRUE(s.page_served);
  EXPECT_EQ(s.err, test::kFirefoxHostFolderUnknown);
  EXPECT_TRUE(fs::exists(flag()));
}

// A plain file named not-a-folder is written and XDG_DATA_HOME points at it, so the app data dir
// cannot be created under it. The warning is checked only as a prefix, because the rest of it
// comes from the failing call.
TEST_F(CompanionApp, AFlagFailureIsReportedAndTheAppRuns) {
  std::ofstream(folders_.root() / "not-a-folder") << "x";
  ScopedEnv data("XDG_DATA_HOME", (folders_.root() / "not-a-folder").string());
  const Start s = start();
  EXPECT_TRUE(s.page_served);
  EXPECT_EQ(s.err.rfind("⚠️ Failed to mark as installed: Failed to create app data dir: ", 0),
            0U)
      << s.err;
  // The firefox manifest is still written, so a failing flag step leaves both registrations in
  // place.
  EXPECT_TRUE(fs::exists(firefox_manifest()));
}

// run_kestrilo_async through the dispatcher: the scripted host lies in assets/ beside this
// test program, which is the resource folder here.
class CompanionRoute : public testing::Test {
 public:
  // The immediate reply of run_kestrilo_async and the payloads of the proxy-progress events that
  // arrived while pumping.
  struct Outcome {
    shell::HeadlessBackend::Reply reply;
    std::vector<json> events;
  };
  Outcome call(const std::string& script, json args, std::size_t events_wanted) {
    // KESTRILO_TEST_HOST_SCRIPT selects the scripted host's behaviour (the tests use "one" and
    // "echo"); ScopedEnv restores the variable when call returns.
    ScopedEnv script_env("KESTRILO_TEST_HOST_SCRIPT", script);
    test::HeadlessApp app;
    app.builder.invoke_handler(dispatch_command);
    Outcome outcome;
    testing::internal::CaptureStdout();
    auto ran = app.run([&](shell::HeadlessBackend& page, const shell::AppHandle&) {
      // Listening starts before the call so that a frame emitted right after the reply is not
      // missed.
      page.listen("main", "proxy-progress");
      outcome.reply = page.call("main", "run_kestrilo_async", std::move(args));
      // Pumping stops once events_wanted frames have arrived. With 0 wanted the predicate holds
      // from the start and the limit is a short 300ms; otherwise the host gets up to 30s to start
      // and answer.
      page.pump_until([&] { return page.events_named("proxy-progress").size() >= events_wanted; },
                      events_wanted == 0 ? 300ms : 30s);
      for (const auto& e : page.events_named("proxy-progress")) outcome.events.push_back(e.payload);
    });
    // Stdout is captured only to keep prints out of the test log; the text is thrown away.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ran.ok());
    return outcome;
  }
  test::TempFolders folders_;
};

TEST_F(CompanionRoute, AnswersNullAtOnceAndRelaysTheHostsFrames) {
  const auto outcome =
      call("one", {{"proxies", {"1.2.3.4:80"}}, {"protocol", "http"}, {"token", "t"}}, 1);
  EXPECT_TRUE(outcome.reply.ok);
  EXPECT_EQ(outcome.reply.value, nullptr);
  ASSERT_EQ(outcome.events.size(), 1U);
  EXPECT_EQ(outcome.events[0].dump(), R"({"body":[{"uri":"1.2.3.4:80"}]})");
}

// The echo script sends back the message built from the arguments; dump prints its keys in sorted
// order, with message set to proxy-check.
TEST_F(CompanionRoute, TheHostGetsTheMessageMadeFromTheArguments) {
  const auto outcome =
      call("echo", {{"proxies", json::array()}, {"protocol", "socks5"}, {"token", ""}}, 1);
  ASSERT_EQ(outcome.events.size(), 1U);
  EXPECT_EQ(outcome.events[0].dump(),
            R"({"message":"proxy-check","protocol":"socks5","proxies":[],"token":""})");
}

// A null token makes the call fail, and no frame arrives; run_token_null in the dispatcher table
// expects the same rejection.
TEST_F(CompanionRoute, AMissingTokenIsRejectedBeforeTheHostStarts) {
  const auto outcome =
      call("one", {{"proxies", {"a"}}, {"protocol", "http"}, {"token", nullptr}}, 0);
  EXPECT_FALSE(outcome.reply.ok);
  EXPECT_TRUE(outcome.events.empty());
}

}  // namespace
}  // namespace kestrilo
