/*
 * Drives dispatch_command through the headless app with a table of commands and argument objects.
 * Each entry says whether the call is accepted, rejected as invalid at a named key, or not found.
 * Arguments are read in a fixed order and the first bad one is the one named: proxies before
 * protocol, and protocol before token. Two direct tests call dispatch_command without the page:
 * one checks which names it handles, and one shows consume_pending_deep_link handing out the
 * pending link once.
 */
#include <gtest/gtest.h>

#include "deep_link.hpp"
#include "dispatcher.hpp"
#include "headless_app.hpp"

namespace kestrilo {
namespace {

using shell::HeadlessBackend;
using shell::Json;

// How the dispatcher must answer one call.
enum class Outcome {
  accepted,     // the arguments were read: the body answered (a value or its own rejection)
  invalid_key,  // the shell's invalid-argument rejection naming `key`
  not_found,    // the command-not-found rejection
};

// name labels the generated test; key is set only for invalid_key cases.
struct DispatchCase {
  std::string name;
  std::string cmd;
  Json args;
  Outcome outcome;
  std::string key = {};
};

// Lets gtest print a case by its name.
std::ostream& operator<<(std::ostream& os, const DispatchCase& c) { return os << c.name; }

// Queries of accepted checks go to a closed loopback port: nothing leaves the machine.
const Json kNoService = "http://127.0.0.1:9/api";

class DispatcherRules : public testing::TestWithParam<DispatchCase> {};

TEST_P(DispatcherRules, ReadArgumentsInOrderAndRejectTheFirstBadOne) {
  const auto& c = GetParam();
  test::TempFolders folders;
  test::HeadlessApp app;
  app.builder.manage(DeepLinkState());
  app.builder.invoke_handler(dispatch_command);
  auto code = app.run([&](HeadlessBackend& page, const shell::AppHandle&) {
    // The 60s limit lets accepted checks finish their query; a reply of "timed out" means that
    // limit was reached.
    auto reply = page.call("main", c.cmd, c.args, shell::kLocalOrigin, std::chrono::seconds(60));
    // Only string replies carry an error text; any other value counts as empty text, which passes
    // the accepted checks.
    const std::string text = reply.value.is_string() ? reply.value.get<std::string>() : "";
    switch (c.outcome) {
      case Outcome::accepted:
        EXPECT_EQ(text.find("invalid argument"), std::string::npos) << text;
        EXPECT_EQ(text.find("not found"), std::string::npos) << text;
        EXPECT_NE(text, "timed out");
        break;
      case Outcome::invalid_key:
        EXPECT_FALSE(reply.ok);
        // rfind at position 0 is a prefix test; the message may go on after the key and command
        // name.
        EXPECT_EQ(text.rfind("invalid argument `" + c.key + "` of command `" + c.cmd + "`", 0), 0u)
            << text;
        break;
      case Outcome::not_found:
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(text, "command " + c.cmd + " not found");
        break;
    }
  });
  ASSERT_TRUE(code.ok()) << code.error().message;
}

// Starts from proxies, protocol and apiBaseUrl and applies each extra: a discarded value removes
// the key, and any other value sets it. For example, check_args({{"token", 5}}) gives the three
// defaults plus token 5, and passing kRemove for protocol drops protocol.
Json check_args(std::initializer_list<std::pair<const std::string, Json>> extra) {
  Json args = {{"proxies", Json::array()}, {"protocol", "http"}, {"apiBaseUrl", kNoService}};
  for (const auto& [k, v] : extra) {
    if (v.is_discarded()) {
      args.erase(k);
    } else {
      args[k] = v;
    }
  }
  return args;
}
// Marks a key for check_args to remove.
const Json kRemove = Json(Json::value_t::discarded);

// Names are compared exactly, so a different letter case or a trailing blank gives not found.
// check_proxies_native_async accepts a null or missing token, but run_kestrilo_async rejects one.
// The snake_case api_base_url is not read at all, and an array body fails at the first key read,
// proxies.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatcherRules,
    testing::Values(
        DispatchCase{"letter_case", "Consume_pending_deep_link", Json::object(),
                     Outcome::not_found},
        DispatchCase{"trailing_blank", "consume_pending_deep_link ", Json::object(),
                     Outcome::not_found},
        DispatchCase{"unknown", "check_proxies", Json::object(), Outcome::not_found},
        DispatchCase{"consume_without_arguments", "consume_pending_deep_link", Json::object(),
                     Outcome::accepted},
        DispatchCase{"async_token_null", "check_proxies_native_async",
                     check_args({{"token", nullptr}}), Outcome::accepted},
        DispatchCase{"async_token_missing", "check_proxies_native_async", check_args({}),
                     Outcome::accepted},
        DispatchCase{"async_token_number", "check_proxies_native_async", check_args({{"token", 5}}),
                     Outcome::invalid_key, "token"},
        DispatchCase{"async_api_base_empty", "check_proxies_native_async",
                     check_args({{"apiBaseUrl", ""}}), Outcome::accepted},
        DispatchCase{"async_api_base_null", "check_proxies_native_async",
                     check_args({{"apiBaseUrl", nullptr}, {"proxies", {"not a proxy"}}}),
                     Outcome::accepted},
        DispatchCase{"async_api_base_number", "check_proxies_native_async",
                     check_args({{"apiBaseUrl", 1}}), Outcome::invalid_key, "apiBaseUrl"},
        DispatchCase{"async_api_base_snake_case_ignored", "check_proxies_native_async",
                     check_args({{"api_base_url", 1}}), Outcome::accepted},
        DispatchCase{"async_proxies_with_number", "check_proxies_native_async",
                     check_args({{"proxies", {"a:1", 2}}}), Outcome::invalid_key, "proxies"},
        DispatchCase{"async_proxies_not_array", "check_proxies_native_async",
                     check_args({{"proxies", "a:1"}}), Outcome::invalid_key, "proxies"},
        DispatchCase{"async_both_missing", "check_proxies_native_async",
                     check_args({{"proxies", kRemove}, {"protocol", kRemove}}),
                     Outcome::invalid_key, "proxies"},
        DispatchCase{"async_protocol_null", "check_proxies_native_async",
                     check_args({{"protocol", nullptr}}), Outcome::invalid_key, "protocol"},
        DispatchCase{"async_body_not_object", "check_proxies_native_async", Json::array({1}),
                     Outcome::invalid_key, "proxies"},
        DispatchCase{"run_token_null", "run_kestrilo_async", check_args({{"token", nullptr}}),
                     Outcome::invalid_key, "token"},
        DispatchCase{"run_token_missing", "run_kestrilo_async", check_args({}),
                     Outcome::invalid_key, "token"},
        DispatchCase{"run_protocol_first", "run_kestrilo_async",
                     check_args({{"protocol", 3}, {"token", nullptr}}), Outcome::invalid_key,
                     "protocol"},
        DispatchCase{"sync_bad_argument_from_task", "check_proxies_native",
                     check_args({{"token", true}}), Outcome::invalid_key, "token"},
        DispatchCase{"sync_proxies_first", "check_proxies_native",
                     check_args({{"proxies", nullptr}, {"token", true}}), Outcome::invalid_key,
                     "proxies"},
        DispatchCase{"sync_accepted", "check_proxies_native", check_args({{"token", "t"}}),
                     Outcome::accepted}),
    [](const auto& info) { return info.param.name; });

// Calls dispatch_command directly; its boolean result says whether the name is handled, and
// exactly the six names below must give true.
TEST(Dispatcher, HandlesTheSixNamesAndNothingElse) {
  test::TempFolders folders;
  test::HeadlessApp app;
  app.builder.manage(DeepLinkState(std::string("kestrilo://cold")));
  auto code = app.run([](HeadlessBackend&, const shell::AppHandle& handle) {
    // The responder is left empty; the test reads only the boolean that dispatch_command returns.
    auto ask = [&](const std::string& name, Json args) {
      shell::CommandRequest request{.name = name,
                                    .args = std::move(args),
                                    .body_is_json = true,
                                    .window = "main",
                                    .origin = std::string(shell::kLocalOrigin),
                                    .responder = {},
                                    .app = handle};
      return dispatch_command(request);
    };
    for (const char* name :
         {"install_native_host", "install_firefox_native_host", "consume_pending_deep_link",
          "check_proxies_native", "run_kestrilo_async", "check_proxies_native_async"}) {
      EXPECT_TRUE(ask(name, Json::object())) << name;
    }
    // An empty name, a plugin command, an upper-case name and a shortened name are all refused.
    for (const char* name : {"", "plugin:event|listen", "CHECK_PROXIES_NATIVE", "run"}) {
      EXPECT_FALSE(ask(name, Json::object())) << name;
    }
  });
  ASSERT_TRUE(code.ok()) << code.error().message;
}

TEST(Dispatcher, ConsumeAnswersThePendingLinkOnceThenNull) {
  test::TempFolders folders;
  test::HeadlessApp app;
  app.builder.manage(DeepLinkState(std::string("kestrilo://main/account")));
  app.builder.invoke_handler(dispatch_command);
  auto code = app.run([](HeadlessBackend& page, const shell::AppHandle&) {
    // The first consume takes the pending link, later ones answer null, and extra arguments are
    // ignored.
    EXPECT_EQ(page.call("main", "consume_pending_deep_link").value, "kestrilo://main/account");
    EXPECT_EQ(page.call("main", "consume_pending_deep_link").value, nullptr);
    EXPECT_EQ(page.call("main", "consume_pending_deep_link", {{"ignored", 1}}).value, nullptr);
  });
  ASSERT_TRUE(code.ok()) << code.error().message;
}

}  // namespace
}  // namespace kestrilo
