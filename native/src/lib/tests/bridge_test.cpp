/*
 * Drives the shell's bridge through the headless backend the way a page does. It checks which
 * commands the grant admits, window and app queries, event delivery and listener lifetimes, the
 * save dialog's write scope, the opener's scope and the store's file. It also covers unanswered
 * calls and how malformed, surrogate-bearing or deeply nested messages are read. Each Bridge test
 * gets private XDG folders and an application with the plugins and an echo command, then runs one
 * script whose checks execute inside the headless page. The page quits the loop with code 0 when
 * the script returns. Two builder tests cover duplicate managed types and plugins and the setup
 * hook.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <tuple>

#include "headless_app.hpp"
#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell {
namespace {

using test::HeadlessApp;
using Reply = HeadlessBackend::Reply;

// Fixture for one application per test. A test may add a window or adjust the context before
// calling run, which builds everything from the builder set up here.
class Bridge : public testing::Test {
 protected:
  void SetUp() override {
    app_.builder.plugin(plugins::deep_link())
        .plugin(plugins::dialog())
        .plugin(plugins::fs())
        .plugin(plugins::opener())
        .plugin(plugins::store())
        .plugin(plugins::updater())
        .plugin(plugins::process());
    // The handler answers only "echo", with its arguments unchanged. Returning false leaves other
    // names to the rest of the dispatch, which answers "command ... not found".
    app_.builder.invoke_handler([](CommandRequest& request) {
      if (request.name != "echo") return false;
      request.responder.resolve(request.args);
      return true;
    });
  }
  // Fails the test if the application could not be built or run. It expects exit code 0, which the
  // page's quit(0) gives after the script.
  void run(test::Script script) {
    auto code = app_.run(std::move(script));
    ASSERT_TRUE(code.ok()) << code.error().message;
    EXPECT_EQ(*code, 0);
  }
  // A second window, and a grant that lets both listen and emit.
  void add_listening_window(const std::string& label) {
    WindowConfig window;
    window.label = label;
    app_.extra_windows.push_back(window);
    // Replaces the real context's authority with one capability for the local origin over "main"
    // and `label`, granting listen, unlisten and emit of events. A second call overwrites the
    // first adjustment.
    app_.adjust = [label](Context& context) {
      auto authority = PermissionAuthority::from_capability(
          R"({"local": true, "windows": ["main", ")" + label + R"("],
              "permissions": ["event:allow-listen", "event:allow-unlisten", "event:allow-emit"]})",
          {std::string(kLocalOrigin)});
      context.authority = std::move(*authority);
    };
  }
  // Rejections may carry a string or any JSON value. Non-strings are compared through their dump,
  // so find works on both.
  static std::string text(const Reply& r) {
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }

  // Declared before app_, so the XDG variables are set while the application is built and run, and
  // are removed only after it is destroyed.
  test::TempFolders folders_;
  HeadlessApp app_;
};

TEST_F(Bridge, ApplicationCommandsNeedNoGrantButTheLocalOrigin) {
  run([](HeadlessBackend& page, const AppHandle&) {
    Reply ok = page.call("main", "echo", {{"a", 1}});
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.value, Json({{"a", 1}}));
    // Every other origin is refused, including "null" and the empty string. This holds for the
    // application command and for a plugin command alike.
    for (const char* origin : {"https://kestrilo.example", "http://localhost:1420", "null", ""}) {
      Reply remote = page.call("main", "echo", Json::object(), origin);
      EXPECT_FALSE(remote.ok) << origin;
      Reply plugin =
          page.call("main", "plugin:event|listen", {{"event", "x"}, {"listener", 1}}, origin);
      EXPECT_FALSE(plugin.ok) << origin;
    }
    // Command names match case-sensitively: "Echo" is not "echo".
    Reply unknown = page.call("main", "Echo");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "command Echo not found");
  });
}

// One command call and whether the grant admits it. For a refusal, error_part must appear in the
// reply's text.
struct CallCase {
  std::string cmd;
  Json args;
  bool ok;
  std::string error_part;  // part of the rejection's text
};

class BridgeCalls : public Bridge, public testing::WithParamInterface<CallCase> {};

TEST_P(BridgeCalls, AnswerAsTheGrantSays) {
  const auto& c = GetParam();
  run([&](HeadlessBackend& page, const AppHandle&) {
    Reply r = page.call("main", c.cmd, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.cmd << ": " << r.value.dump();
    if (!c.ok) {
      EXPECT_NE(text(r).find(c.error_part), std::string::npos) << text(r);
    }
  });
}

// Refused by the grant: fs reads, opener open_path, process exit and window changes. Answered:
// window queries and the app, path, deep-link and devtools calls. A file URL passes the grant but
// fails the opener's scope. Admitted commands with no implementation answer "not supported", and a
// name missing its plugin or command part answers "not found".
INSTANTIATE_TEST_SUITE_P(
    Grant, BridgeCalls,
    testing::Values(
        CallCase{"plugin:fs|read_text_file", {{"path", "/etc/hostname"}}, false, "not allowed"},
        CallCase{"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, false, "opener scope"},
        CallCase{"plugin:opener|open_path", {{"path", "/etc"}}, false, "not allowed"},
        CallCase{"plugin:process|exit", {{"code", 3}}, false, "not allowed"},
        CallCase{"plugin:window|show", Json::object(), false, "not allowed"},
        CallCase{"plugin:window|hide", Json::object(), false, "not allowed"},
        CallCase{"plugin:window|set_size", {{"width", 10}}, false, "not allowed"},
        CallCase{"plugin:window|inner_size", Json::object(), true, ""},
        CallCase{"plugin:window|title", Json::object(), true, ""},
        CallCase{"plugin:window|is_maximizable", Json::object(), true, ""},
        CallCase{"plugin:app|version", Json::object(), true, ""},
        CallCase{"plugin:path|basename", {{"path", "/a/b.json"}}, true, ""},
        CallCase{"plugin:deep-link|get_current", Json::object(), true, ""},
        CallCase{"plugin:webview|internal_toggle_devtools", Json::object(), true, ""},
        // admitted, but nothing implements it here
        CallCase{"plugin:image|new", Json::object(), false, "not supported"},
        CallCase{"plugin:menu|new", Json::object(), false, "not supported"},
        CallCase{"plugin:tray|new", Json::object(), false, "not supported"},
        CallCase{"plugin:fs|mkdir", {{"path", "/tmp/x"}}, false, "not supported"},
        // malformed names
        CallCase{"plugin:event", Json::object(), false, "not found"},
        CallCase{"plugin:|listen", Json::object(), false, "not found"}));

TEST_F(Bridge, WindowQueriesReportTheConfiguredWindow) {
  run([](HeadlessBackend& page, const AppHandle&) {
    // The expected values come from the fixture configuration: a 600 by 680 window titled
    // Kestrilo, not minimizable, with a dark theme, in version 1.4.0.
    EXPECT_EQ(page.call("main", "plugin:window|inner_size").value,
              Json({{"height", 680}, {"width", 600}}));
    EXPECT_EQ(page.call("main", "plugin:window|title").value, "Kestrilo");
    EXPECT_EQ(page.call("main", "plugin:window|is_minimizable").value, false);
    EXPECT_EQ(page.call("main", "plugin:window|theme").value, "dark");
    EXPECT_EQ(page.call("main", "plugin:app|name").value, "Kestrilo");
    EXPECT_EQ(page.call("main", "plugin:app|version").value, "1.4.0");
  });
}

TEST_F(Bridge, EventsReachEveryListenerOfEveryWindowFromAnyThread) {
  add_listening_window("second");
  run([](HeadlessBackend& page, const AppHandle& app) {
    // Main listens twice and second once, so one emit yields three deliveries. The listener of
    // "other" must hear nothing, so three is also the total.
    auto in_main = page.listen("main", "proxy-progress");
    auto again_in_main = page.listen("main", "proxy-progress");
    page.listen("second", "proxy-progress");
    page.listen("main", "other");
    // The emit runs as a task from spawn rather than on the page's thread, so delivery is checked
    // from another thread.
    app.spawn([app] { (void)app.emit("proxy-progress", {{"body", Json::array()}}); });
    ASSERT_TRUE(
        page.pump_until([&] { return page.events().size() >= 3; }, std::chrono::seconds(10)));
    // Pumping 50 ms more with a predicate that never holds gives extra, wrong deliveries time to
    // arrive before the counts are checked.
    page.pump_until([] { return false; }, std::chrono::milliseconds(50));
    auto events = page.events_named("proxy-progress");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(page.events().size(), 3u);
    std::set<std::pair<std::string, std::uint64_t>> got;
    for (const auto& e : events) {
      EXPECT_EQ(e.payload, Json({{"body", Json::array()}}));
      got.insert({e.window, e.listener});
    }
    EXPECT_TRUE(got.count({"main", in_main}));
    EXPECT_TRUE(got.count({"main", again_in_main}));

    // an unlistened handler hears nothing more; the page's own emit reaches the others
    EXPECT_TRUE(page.call("main", "plugin:event|unlisten",
                          {{"event", "proxy-progress"}, {"listener", in_main}})
                    .ok);
    EXPECT_TRUE(
        page.call("main", "plugin:event|emit", {{"event", "proxy-progress"}, {"payload", 7}}).ok);
    // After the unlisten, the page's emit reaches the two remaining listeners (main's second and
    // second's), taking the total from 3 to 5 with none for in_main.
    page.pump_until([&] { return page.events().size() >= 5; }, std::chrono::seconds(10));
    EXPECT_EQ(page.events_named("proxy-progress").size(), 5u);
    for (std::size_t i = 3; i < page.events().size(); ++i) {
      EXPECT_NE(page.events()[i].listener, in_main);
    }
  });
}

TEST_F(Bridge, ANewDocumentEndsTheListenersOfTheOneBeforeInItsWindowOnly) {
  add_listening_window("second");
  run([](HeadlessBackend& page, const AppHandle& app) {
    const auto listen = [&](const char* window, const char* event) {
      EXPECT_TRUE(page.call(window, "plugin:event|listen", {{"event", event}, {"listener", 1}}).ok);
    };
    listen("main", "audit-old");
    listen("second", "audit-old");
    page.load_page("main");  // reloaded: its new page numbers its listeners from 1 again
    listen("main", "audit-new");
    // Both windows listened with id 1 before main's reload. Main's id 1 now names its audit-new
    // listener, so audit-old may reach only second's listener.
    ASSERT_TRUE(app.emit("audit-old", "old").ok());
    ASSERT_TRUE(app.emit("audit-new", "new").ok());
    ASSERT_TRUE(
        page.pump_until([&] { return page.events().size() >= 2; }, std::chrono::seconds(10)));
    // The same 50 ms grace as above catches a late delivery to main's old listener.
    page.pump_until([] { return false; }, std::chrono::milliseconds(50));
    std::set<std::tuple<std::string, std::string, std::uint64_t>> got;
    for (const auto& e : page.events()) got.insert({e.window, e.event, e.listener});
    // Exactly two deliveries. The reload dropped main's old audit-old listener, while second's
    // listener, untouched, still hears audit-old.
    EXPECT_EQ(got, (std::set<std::tuple<std::string, std::string, std::uint64_t>>{
                       {"main", "audit-new", 1}, {"second", "audit-old", 1}}));
    EXPECT_EQ(page.events().size(), 2u);
  });
}

TEST_F(Bridge, WritesOnlyThePathJustChosenInTheSaveDialog) {
  const auto chosen = (folders_.root() / "results.json").string();
  const auto other = (folders_.root() / "other.json").string();
  run([&](HeadlessBackend& page, const AppHandle&) {
    Json write = {{"path", chosen}, {"contents", "[1]"}};
    EXPECT_FALSE(page.call("main", "plugin:fs|write_text_file", write).ok);  // no dialog yet

    // Queues the path the headless dialog returns. The save call then records its default path and
    // filters for the checks that follow.
    page.answer_save_dialogs(chosen);
    Reply saved = page.call("main", "plugin:dialog|save",
                            {{"defaultPath", "results.json"},
                             {"filters", {{{"name", "JSON"}, {"extensions", {"json"}}}}}});
    ASSERT_TRUE(saved.ok);
    EXPECT_EQ(saved.value, chosen);
    ASSERT_EQ(page.save_dialogs().size(), 1u);
    EXPECT_EQ(page.save_dialogs()[0].default_path, "results.json");
    EXPECT_EQ(page.save_dialogs()[0].filters.at(0).extensions, std::vector<std::string>{"json"});

    EXPECT_TRUE(page.call("main", "plugin:fs|write_text_file", write).ok);
    // Only the exact chosen path becomes writable. Another file in the same folder is refused, and
    // so is a sub/.. spelling that lands on that other file.
    Reply elsewhere =
        page.call("main", "plugin:fs|write_text_file", {{"path", other}, {"contents", "x"}});
    EXPECT_FALSE(elsewhere.ok);
    Reply sneaky =
        page.call("main", "plugin:fs|write_text_file",
                  {{"path", (folders_.root() / "sub/../other.json").string()}, {"contents", "x"}});
    EXPECT_FALSE(sneaky.ok);
    // The bytes 91, 50, 93 are "[2]" in ASCII. With append they follow the earlier "[1]", giving
    // the "[1][2]" checked after the run.
    EXPECT_TRUE(page.call("main", "plugin:fs|write_file",
                          {{"path", chosen}, {"contents", {91, 50, 93}}, {"append", true}})
                    .ok);

    // a cancelled dialog withdraws the choice
    page.answer_save_dialogs(std::nullopt);
    // A cancelled save answers null and withdraws the earlier choice, so the same write is refused
    // again.
    EXPECT_EQ(page.call("main", "plugin:dialog|save").value, nullptr);
    EXPECT_FALSE(page.call("main", "plugin:fs|write_text_file", write).ok);
  });
  // Read after the run has ended, so every write from the script has completed.
  std::ifstream in(chosen);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[1][2]");
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(Bridge, AWriteReachesTheChosenFileOnlyAsTheSystemResolvesThePath) {
  namespace fs = std::filesystem;
  const fs::path root = folders_.root();
  fs::create_directories(root / "out");
  fs::create_directories(root / "elsewhere" / "deeper");
  // out/link points into elsewhere/deeper and alias points to out. swap is later replaced by a
  // link.
  fs::create_directory_symlink(root / "elsewhere" / "deeper", root / "out" / "link");
  fs::create_directory_symlink(root / "out", root / "alias");
  fs::create_directories(root / "swap");
  const fs::path chosen = root / "out" / "export.json";
  struct Case {
    fs::path path;
    bool written;
  };
  const std::vector<Case> cases = {
      // "link/.." is "out" to the eye, "elsewhere" to the system
      {root / "out" / "link" / ".." / "export.json", false},
      {root / "out" / "link" / "export.json", false},
      {root / "out" / "export.json" / ".", false},
      {root / "out" / "Export.json", false},
      {root / "out" / ".", false},
      // other paths that the system resolves to the chosen file
      {root / "out" / "." / "export.json", true},
      {root / "alias" / "export.json", true},
      {root / "elsewhere" / ".." / "out" / "export.json", true},
      {chosen, true},
  };
  run([&](HeadlessBackend& page, const AppHandle&) {
    page.answer_save_dialogs(chosen.string());
    ASSERT_TRUE(page.call("main", "plugin:dialog|save").ok);
    for (const auto& c : cases) {
      // Each write appends one x. The file therefore ends with one x per admitted case: four, as
      // checked after the run.
      Reply r = page.call("main", "plugin:fs|write_text_file",
                          {{"path", c.path.string()}, {"contents", "x"}, {"append", true}});
      EXPECT_EQ(r.ok, c.written) << c.path << ": " << r.value.dump();
      if (!r.ok) {
        // Every refusal must be a scope refusal ("not allowed"), not some other failure.
        EXPECT_NE(text(r).find("not allowed"), std::string::npos) << text(r);
      }
    }

    // A folder of the chosen path swapped for a link after the choice: the write goes nowhere.
    page.answer_save_dialogs((root / "swap" / "export.json").string());
    ASSERT_TRUE(page.call("main", "plugin:dialog|save").ok);
    // After the choice, swap is renamed and replaced by a link to elsewhere, so the same spelled
    // path now resolves to elsewhere/export.json. The write must be refused.
    fs::rename(root / "swap", root / "swapped");
    fs::create_directory_symlink(root / "elsewhere", root / "swap");
    EXPECT_FALSE(page.call("main", "plugin:fs|write_text_file",
                           {{"path", (root / "swap" / "export.json").string()}, {"contents", "x"}})
                     .ok);
  });
  std::ifstream in(chosen);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "xxxx");
  // No refused path created a file where the system would have put it, including the file the
  // swapped folder would have received.
  EXPECT_FALSE(fs::exists(root / "elsewhere" / "export.json"));
  EXPECT_FALSE(fs::exists(root / "elsewhere" / "deeper" / "export.json"));
  EXPECT_FALSE(fs::exists(root / "swapped" / "export.json"));
  EXPECT_FALSE(fs::exists(root / "out" / "Export.json"));
}

TEST_F(Bridge, OpensAddressesOfTheScopeWithTheSystemHandler) {
  run([](HeadlessBackend& page, const AppHandle&) {
    EXPECT_TRUE(page.call("main", "plugin:opener|open_url", {{"url", "https://x.example/a"}}).ok);
    EXPECT_TRUE(page.call("main", "plugin:opener|open_url", {{"url", "mailto:a@x.example"}}).ok);
    // https and mailto addresses are admitted; a file URL and a non-string url are refused.
    EXPECT_FALSE(page.call("main", "plugin:opener|open_url", {{"url", "file:///etc"}}).ok);
    EXPECT_FALSE(page.call("main", "plugin:opener|open_url", {{"url", 5}}).ok);
    // With the system handler made to fail, the call answers an error, and opened_urls still lists
    // only the two earlier addresses.
    page.fail_open_url(true);
    Reply failed = page.call("main", "plugin:opener|open_url", {{"url", "tel:+1555"}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(page.opened_urls(),
              (std::vector<std::string>{"https://x.example/a", "mailto:a@x.example"}));
  });
}

TEST_F(Bridge, StoreKeepsItsValuesInAFileOfTheDataFolder) {
  run([](HeadlessBackend& page, const AppHandle& app) {
    // the store commands are admitted for the store plugin only through their grant entries;
    // drive the plugin through its admitted commands
    Json at = {{"path", "settings.json"}};
    EXPECT_TRUE(page.call("main", "plugin:store|load", at).ok);
    Json set = at;
    set["key"] = "theme";
    set["value"] = "dark";
    EXPECT_TRUE(page.call("main", "plugin:store|set", set).ok);
    Json get = at;
    get["key"] = "theme";
    // get answers an array holding the value and true.
    EXPECT_EQ(page.call("main", "plugin:store|get", get).value, Json::array({"dark", true}));
    // A store path whose ".." leads out of the data folder is refused.
    EXPECT_FALSE(page.call("main", "plugin:store|load", {{"path", "../escape.json"}}).ok);
    // The value is already in settings.json under the app data folder as a plain object of keys,
    // with no save command called.
    auto file = *app.path().app_data_dir() / "settings.json";
    std::ifstream in(file);
    EXPECT_EQ(Json::parse(in), Json({{"theme", "dark"}}));
  });
}

TEST_F(Bridge, AnUnansweredCallIsRejectedNotLeftHanging) {
  app_.builder.invoke_handler([](CommandRequest& request) {
    if (request.name != "forgets") return false;
    // The responder is copied into a task that does nothing, and the request's copy is replaced by
    // an empty one. The last copy is therefore destroyed on a worker without answering, and the
    // bridge must reject the call with the message below.
    request.app.spawn([responder = request.responder] {});  // drops it on a worker
    request.responder = Responder();
    return true;
  });
  run([](HeadlessBackend& page, const AppHandle&) {
    // The 10 second limit makes a call left pending fail the test instead of blocking it.
    Reply r = page.call("main", "forgets", Json::object(), kLocalOrigin, std::chrono::seconds(10));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "the command ended without answering");
  });
}

TEST_F(Bridge, MalformedPageMessagesAreDropped) {
  run([](HeadlessBackend& page, const AppHandle&) {
    // A body that is not JSON, an invoke without an id, and one with a negative id are sent first.
    // The ordinary call after them must still succeed.
    page.send_raw("main", kLocalOrigin, "not json");
    page.send_raw("main", kLocalOrigin, R"({"kind":"invoke","cmd":"echo"})");
    page.send_raw("main", kLocalOrigin, R"({"kind":"invoke","id":-1,"cmd":"echo"})");
    Reply r = page.call("main", "echo", Json::array({1}));
    EXPECT_TRUE(r.ok);  // the dispatcher decides what a non-object body means
  });
}

// The text of a page's call of `cmd` with `id` and the argument text `args`.
std::string invoke_text(std::uint64_t id, const std::string& cmd, const std::string& args) {
  // Built by concatenation: cmd goes in unescaped and args must already be JSON text. Callers can
  // therefore send text a JSON writer would not produce, such as lone surrogate escapes or very
  // deep nesting.
  return R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" +
         args + "}";
}

// Sends `raw` as the page would post it and waits for the answer to call `id`.
std::optional<Reply> answer_to(HeadlessBackend& page, std::uint64_t id, const std::string& raw) {
  // Gives nullopt when no reply to `id` arrives within 10 seconds.
  page.send_raw("main", kLocalOrigin, raw);
  page.pump_until([&] { return page.reply(id).has_value(); }, std::chrono::seconds(10));
  return page.reply(id);
}

TEST_F(Bridge, ACallWithHalfASurrogatePairIsReadWithTheReplacementCharacter) {
  struct Case {
    std::string escaped;   // as JSON.stringify writes the string
    std::string expected;  // what the command gets, in UTF-8
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string replacement = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {R"(a\ud800b)", "a" + replacement + "b"},
      {R"(\udc00)", replacement},
      {R"(\ud800\u0041)", replacement + "A"},
      {R"(\ud800\ud800\udc00)", replacement + "\xF0\x90\x80\x80"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a whole pair stays what it is
  };
  run([&](HeadlessBackend& page, const AppHandle&) {
    page.listen("main", "named");
    std::uint64_t id = 900;  // far from the ids of the backend's own calls
    for (const auto& c : cases) {
      SCOPED_TRACE(c.escaped);
      // Ids step by two because each case uses id for the echo and id + 1 for the emit.
      id += 2;
      auto echoed =
          answer_to(page, id, invoke_text(id, "echo", R"({"text":")" + c.escaped + R"("})"));
      ASSERT_TRUE(echoed.has_value()) << "the call was never answered";
      EXPECT_TRUE(echoed->ok);
      EXPECT_EQ(echoed->value, Json({{"text", c.expected}}));
      // A plugin command too: the event carries the text, and the emit is answered.
      const std::size_t heard = page.events().size();
      auto emitted =
          answer_to(page, id + 1,
                    invoke_text(id + 1, "plugin:event|emit",
                                R"({"event":"named","payload":")" + c.escaped + R"("})"));
      ASSERT_TRUE(emitted.has_value()) << "the emit was never answered";
      EXPECT_TRUE(emitted->ok) << emitted->value.dump();
      // Exactly one new event must follow the emit, and its payload is the same replaced text the
      // echo returned.
      page.pump_until([&] { return page.events().size() > heard; }, std::chrono::seconds(10));
      ASSERT_EQ(page.events().size(), heard + 1);
      EXPECT_EQ(page.events().back().payload, c.expected);
    }
  });
}

// `depth` arrays (or objects under "a") one inside the other, around 1.
std::string nested(std::size_t depth, bool objects = false) {
  std::string text;
  // For depth 2, arrays give "[[1]]" and objects give "{"a":{"a":1}}". Each object level takes
  // five characters to open and one to close, so depth * 6 + 1 covers both forms.
  text.reserve(depth * 6 + 1);
  for (std::size_t i = 0; i < depth; ++i) text += objects ? R"({"a":)" : "[";
  text += "1";
  text.append(depth, objects ? '}' : ']');
  return text;
}

TEST_F(Bridge, ACallNestedPastTheLimitIsRejectedByItsIdAndThePageGoesOn) {
  // The message is one level, its arguments a second: 510 more make the 512 that are read.
  struct Case {
    std::string what;
    std::string raw;
    bool read;
  };
  // Every unread call is still answered by its id with "the call cannot be read". This includes an
  // id that comes after arguments too deep to read, and text cut off after the id.
  const std::vector<Case> cases = {
      {"512 levels in all", invoke_text(1001, "echo", R"({"v":)" + nested(510) + "}"), true},
      {"513 levels", invoke_text(1002, "echo", R"({"v":)" + nested(511) + "}"), false},
      {"an event 100,000 levels deep",
       invoke_text(1003, "plugin:event|emit",
                   R"({"event":"deep","payload":)" + nested(100000) + "}"),
       false},
      {"objects 100,000 levels deep", invoke_text(1004, "echo", nested(100000, true)), false},
      {"the id after the arguments",
       R"({"kind":"invoke","cmd":"echo","args":)" + nested(100000) + R"(,"id":1005})", false},
      {"text that ends after the id", R"({"kind":"invoke","id":1006,"cmd":"echo","args":[1,)",
       false},
  };
  // The ids are far from those of the backend's own calls.
  run([&](HeadlessBackend& page, const AppHandle&) {
    page.listen("main", "deep");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.what);
      // Case i carries id 1001 + i, so its answer is looked up by the id written into its own
      // text.
      auto answer = answer_to(page, 1001 + i, c.raw);
      ASSERT_TRUE(answer.has_value()) << "the call was never answered";
      EXPECT_EQ(answer->ok, c.read) << answer->value.dump().substr(0, 200);
      if (!c.read) {
        EXPECT_NE(text(*answer).find("the call cannot be read"), std::string::npos)
            << text(*answer);
      }
    }
    // The deep emit's rejection names the 512 limit, and its event never reaches the "deep"
    // listener.
    EXPECT_NE(text(*page.reply(1003)).find("nested deeper than 512"), std::string::npos)
        << text(*page.reply(1003));
    EXPECT_TRUE(page.events_named("deep").empty());
    // The page goes on as before.
    EXPECT_TRUE(page.call("main", "echo", {{"after", true}}).ok);
  });
}

TEST(BuilderTest, ManagesEachTypeOnceAndRefusesDuplicatePlugins) {
  test::TempFolders folders;
  Builder builder;
  // manage keeps one value per type, so a second std::string is refused.
  EXPECT_TRUE(builder.manage(std::string("a")));
  EXPECT_FALSE(builder.manage(std::string("b")));
  // The duplicate dialog plugin is not refused here; build reports it with "registered twice".
  builder.plugin(plugins::dialog()).plugin(plugins::dialog());
  builder.backend(make_headless_backend());
  // The real configuration is built while the XDG variables of `folders` are set, as in the
  // fixture.
  auto context = config::build_context(test::fixture_assets());
  ASSERT_TRUE(context.ok());
  auto app = builder.build(std::move(*context));
  ASSERT_FALSE(app.ok());
  EXPECT_NE(app.error().message.find("registered twice"), std::string::npos);
}

TEST(BuilderTest, SetupHookRunsOnceAfterTheWindowExistsAndItsErrorEndsTheRun) {
  test::TempFolders folders;
  int calls = 0;
  HeadlessApp app;
  // The hook runs with window "main" already present. Its error ends run with an error naming the
  // hook, before the script runs; the script's ADD_FAILURE would report otherwise.
  app.builder.setup([&](App& a) -> Result<void> {
    ++calls;
    EXPECT_TRUE(a.handle().get_window("main").has_value());
    return Error::failed("no resources");
  });
  auto code = app.run([](HeadlessBackend&, const AppHandle&) { ADD_FAILURE() << "ran the page"; });
  ASSERT_FALSE(code.ok());
  EXPECT_NE(code.error().message.find("setup hook failed: no resources"), std::string::npos);
  // The hook ran exactly once, although it failed.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kestrilo::shell
