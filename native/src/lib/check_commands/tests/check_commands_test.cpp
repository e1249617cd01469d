// The check commands through the headless shell: the page invokes them, the events and replies
// come back through the same bridge as in the window.
#include "kestrilo/check_commands/check_commands.hpp"
#include "kestrilo/shell/headless.hpp"
#include "kestrilo/shell/plugins.hpp"
#include "kestrilo/test_support/load_average.hpp"
#include "kestrilo/test_support/loopback_port.hpp"
#include "stalled_listener.hpp"
#include "support/ip_test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace kestrilo {
namespace {

using shell::HeadlessBackend;
using shell::Json;

// Stands in as the invoke handler: it routes the two check commands by name and returns false for
// any other name, leaving that to the shell. The async command's arguments are read by hand here;
// the direct one reads its own.
bool dispatch(shell::CommandRequest& request) {
  if (request.name == "check_proxies_native_async") {
    auto proxies = shell::read_string_list(request, "proxies");
    auto protocol = shell::read_string(request, "protocol");
    auto token = shell::read_optional_string(request, "token");
    auto api_base = shell::read_optional_string(request, "apiBaseUrl");
    // The four read results are checked in argument order, so the first unreadable argument is the
    // one reported and later errors are ignored.
    for (const shell::Error* error :
         {proxies ? nullptr : &proxies.error(), protocol ? nullptr : &protocol.error(),
          token ? nullptr : &token.error(), api_base ? nullptr : &api_base.error()}) {
      if (error) {
        shell::reject_invalid_argument(request, *error);
        return true;
      }
    }
    // Reached only when all four reads succeeded, so each dereference holds a value; the reply is
    // the null that the async command returns.
    request.responder.resolve(check_proxies_native_async(request.app, std::move(*proxies),
                                                         std::move(*protocol), std::move(*token),
                                                         std::move(*api_base)));
    return true;
  }
  if (request.name == "check_proxies_native") {
    // The request is moved on and not touched here afterwards.
    check_proxies_native(std::move(request));
    return true;
  }
  // False tells the shell that this handler did not take the command.
  return false;
}

// The checks query API base URLs that the suite's base(...) supplies by route name.
class CheckCommandsTest : public testing_support::IpTestServerSuite {
 protected:
  using Adjust = std::function<void(shell::Builder&, shell::Context&)>;

  // Runs the headless application with `script` as its page; `adjust` changes the builder and
  // the context first.
  static void run_page(std::function<void(HeadlessBackend&)> script, Adjust adjust = {}) {
    auto backend = std::make_unique<HeadlessBackend>();
    // The wrapper always calls quit(0) after the script, so builder.run returns even when an
    // assertion inside the script has returned from it early.
    backend->set_script([script = std::move(script)](HeadlessBackend& page) {
      script(page);
      page.quit(0);
    });
    shell::Context context;
    context.config.identifier = "com.orvalis.kestrilo.test";
    context.config.windows = {shell::WindowConfig{}};
    // The capability lets the local main window listen to events and call the updater's check; the
    // pool test relies on the second permission.
    auto authority = shell::PermissionAuthority::from_capability(
        R"({"identifier":"default","windows":["main"],"local":true,)"
        R"("permissions":["event:allow-listen","updater:allow-check"]})",
        {std::string(shell::kLocalOrigin)});
    // ASSERT in this void helper only returns from run_page, so a failed setup skips builder.run
    // entirely.
    ASSERT_TRUE(authority.ok());
    context.authority = std::move(*authority);
    shell::Builder builder;
    builder.backend(std::move(backend)).invoke_handler(dispatch);
    // adjust runs after the defaults, so a test can change worker count, plugins, package version
    // and plugin config.
    if (adjust) adjust(builder, context);
    auto code = builder.run(std::move(context));
    ASSERT_TRUE(code.ok()) << code.error().message;
  }
};

// Four entries show the per-entry rules: a well-formed address gets a failed res, an unparseable
// one gets valid false and no res, a socks5 entry is skipped under protocol http, and the
// host:port:user:pass form is checked.
TEST_F(CheckCommandsTest, AsyncAnswersNullThenOneEventWithTheWholeList) {
  run_page([&](HeadlessBackend& page) {
    page.listen("main", "proxy-progress");
    const auto reply = page.call(
        "main", "check_proxies_native_async",
        Json{{"proxies", {"127.0.0.1:1", "not a proxy", "socks5://127.0.0.1:2", "h:1:u:p"}},
             {"protocol", "http"},
             {"token", nullptr},
             {"apiBaseUrl", base("ok")}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    // Sixty seconds leaves room for the failed connections; the event comes only after the whole
    // list has been checked.
    ASSERT_TRUE(page.pump_until([&] { return !page.events_named("proxy-progress").empty(); },
                                std::chrono::seconds(60)));
    const Json body = page.events_named("proxy-progress").front().payload.at("body");
    ASSERT_EQ(body.size(), 4u);
    // Nothing listens on port 1 and 2 of loopback: a checked entry with a failed query.
    EXPECT_EQ(body[0]["res"]["error"], true);
    // The result's sessionId mirrors the entry's own session_id.
    EXPECT_EQ(body[0]["res"]["sessionId"], body[0]["session_id"]);
    EXPECT_EQ(body[0]["res"]["proxyUrl"], "http_127.0.0.1:1");
    EXPECT_FALSE(body[1].contains("res"));  // not valid
    EXPECT_EQ(body[1]["valid"], false);
    EXPECT_FALSE(body[2].contains("res"));  // socks5 is not selected by "http"
    EXPECT_TRUE(body[3].contains("res"));
    // Still exactly one event after the body has been read: no event is emitted per entry.
    EXPECT_EQ(page.events_named("proxy-progress").size(), 1u);
  });
}

// Two checks started back to back each give their own event. Their order is not fixed, so the body
// sizes are sorted before comparing: 0 for the empty list, 1 for the single entry.
TEST_F(CheckCommandsTest, EmptyListAndOverlappingChecksGiveOneEventEach) {
  run_page([&](HeadlessBackend& page) {
    page.listen("main", "proxy-progress");
    const Json empty{{"proxies", Json::array()}, {"protocol", "http"}, {"apiBaseUrl", base("ok")}};
    const Json one{{"proxies", {"x"}}, {"protocol", "socks5"}, {"apiBaseUrl", base("ok")}};
    EXPECT_TRUE(page.call("main", "check_proxies_native_async", empty).ok);
    EXPECT_TRUE(page.call("main", "check_proxies_native_async", one).ok);
    ASSERT_TRUE(page.pump_until([&] { return page.events_named("proxy-progress").size() >= 2; },
                                std::chrono::seconds(60)));
    std::vector<std::size_t> sizes;
    for (const auto& event : page.events_named("proxy-progress")) {
      // Each payload holds the body member and nothing else.
      ASSERT_EQ(event.payload.size(), 1u);
      sizes.push_back(event.payload.at("body").size());
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 1}));
  });
}

// An empty protocol is accepted, and an empty apiBaseUrl is kept rather than replaced by the
// default, so every query fails.
TEST_F(CheckCommandsTest, SyncAnswersTheArrayOrRejectsAnUnreadableArgument) {
  run_page([&](HeadlessBackend& page) {
    const auto reply = page.call("main", "check_proxies_native",
                                 Json{{"proxies", {"127.0.0.1:1", "bad"}},
                                      {"protocol", ""},
                                      {"token", "t"},
                                      {"apiBaseUrl", ""}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    ASSERT_EQ(reply.value.size(), 2u);
    EXPECT_EQ(reply.value[0]["res"]["error"], true);  // the empty base fails every query
    EXPECT_FALSE(reply.value[1].contains("res"));

    const auto bad =
        page.call("main", "check_proxies_native", Json{{"proxies", {"a:1"}}, {"protocol", 5}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.value.dump().find("protocol"), std::string::npos) << bad.value.dump();
  });
}

// Guards the own-thread rule. If checks ran on pool workers, three stalled ones would fill both
// workers, and the fourth check and the updater's check would queue behind them.
TEST_F(CheckCommandsTest, ChecksInFlightHoldNoWorkerOfThePool) {
  // The pool has two workers; three checks stall on their proxy (and on their own address
  // query). An empty check, and the updater's check, must not wait for them.
  using Clock = std::chrono::steady_clock;
  test::StalledListener stall;
  // The stalled address serves as both the proxy and the API host, so each of these checks hangs
  // on both.
  const Json stalled{{"proxies", {stall.address()}},
                     {"protocol", "http"},
                     {"apiBaseUrl", "http://" + stall.address() + "/api"}};
  // A loopback port with no listener serves as the updater's feed, so its check fails instead of
  // hanging.
  const int refused = test::free_loopback_port();
  Clock::duration empty_took{}, updater_took{};
  run_page(
      [&](HeadlessBackend& page) {
        page.listen("main", "proxy-progress");
        for (int i = 0; i < 3; ++i) {
          ASSERT_TRUE(page.call("main", "check_proxies_native_async", stalled).ok);
        }
        // Time for the three to hold whatever they would hold.
        page.pump_until([] { return false; }, std::chrono::milliseconds(300));
        const auto started = Clock::now();
        // The empty check has no entries, so its event can only be late if it waits for a thread
        // held by the stalled ones.
        ASSERT_TRUE(page.call("main", "check_proxies_native_async",
                              Json{{"proxies", Json::array()}, {"protocol", "http"}})
                        .ok);
        ASSERT_TRUE(page.pump_until([&] { return !page.events_named("proxy-progress").empty(); },
                                    std::chrono::seconds(20)))
            << "the empty check waited for the stalled ones";
        empty_took = Clock::now() - started;
        EXPECT_EQ(page.events_named("proxy-progress").front().payload,
                  Json({{"body", Json::array()}}));

        const auto asked = Clock::now();
        // Called from the local origin with a 20 second limit; a "timed out" reply would mean the
        // updater's task never got a worker.
        const auto update = page.call("main", "plugin:updater|check", Json::object(),
                                      shell::kLocalOrigin, std::chrono::seconds(20));
        updater_took = Clock::now() - asked;
        EXPECT_FALSE(update.ok);  // nothing listens at the feed's port
        EXPECT_NE(update.value, "timed out") << "the updater's check waited for the checks";

        // Closing lets the three stalled checks finish, so the page ends with four events rather
        // than with threads still hanging at quit.
        stall.close();  // the stalled queries fail at once now
        EXPECT_TRUE(page.pump_until([&] { return page.events_named("proxy-progress").size() == 4; },
                                    std::chrono::seconds(20)));
      },
      [&](shell::Builder& builder, shell::Context& context) {
        // Two workers keep the pool small enough for three stalled checks to fill it.
        builder.worker_threads(2).plugin(shell::plugins::updater());
        context.package.version = "1.4.0";
        context.config.plugins["updater"] = {
            {"endpoints", {"https://127.0.0.1:" + std::to_string(refused) + "/v1/latest.json"}}};
      });
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  // Both times must stay well under the 20 second limits used inside the page.
  EXPECT_LT(empty_took, std::chrono::seconds(10));
  EXPECT_LT(updater_took, std::chrono::seconds(10));
  // The load average is printed next to the times to help tell a slow machine from a blocked pool
  // in the log.
  std::printf(
      "with the pool full of stalled checks: empty check's event after %lld ms, the "
      "updater's check answered after %lld ms (%s)\n",
      static_cast<long long>(ms(empty_took)), static_cast<long long>(ms(updater_took)),
      test::load_average_text().c_str());
}

// Only nullopt picks the default; an empty string comes back as it is, and the build's default is
// never empty.
TEST(DefaultApiBase, UsedOnlyWhenNoneIsGiven) {
  EXPECT_EQ(api_base_or_default(std::nullopt), std::string(DEFAULT_API_BASE_URL));
  EXPECT_EQ(api_base_or_default(""), "");
  EXPECT_EQ(api_base_or_default("https://x/api"), "https://x/api");
  EXPECT_FALSE(DEFAULT_API_BASE_URL.empty());
}

}  // namespace
}  // namespace kestrilo
