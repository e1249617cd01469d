// The application on the real window backend (under Xvfb), with the real bridge script: what a
// page registers and asks lives as long as that page. After a reload the new page's listener
// and call numbers start again; nothing addressed to the old page may reach the new one under
// the same number.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_on_window.hpp"
#include "gtk_backend.hpp"
#include "kestrilo/shell/app.hpp"
#include "kestrilo/test_support/scoped_env.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::test {
const shell::EmbeddedAssets& page_fixture_assets();  // fixtures/pages, embedded by the build
}

namespace kestrilo::shell {
namespace {

using nlohmann::json;

// The real window, with a record of what passes between it and the application: every page
// message, every document shown and every message delivered to a page.
class RecordedWindow final : public WindowBackend, private BackendHost {
 public:
  explicit RecordedWindow(std::unique_ptr<WindowBackend> real) : real_(std::move(real)) {}

  WindowBackend& real() { return *real_; }
  std::vector<json> delivered;             // native -> page messages, parsed
  std::vector<json> posted;                // page -> native messages, parsed
  std::function<void(const json&)> after;  // called once the application took a page message

  std::string_view name() const override { return real_->name(); }
  Result<void> open() override { return real_->open(); }
  Result<int> run(BackendHost& host) override {
    host_ = &host;
    return real_->run(*this);
  }
  void post(std::function<void()> task) override { real_->post(std::move(task)); }
  void quit(int exit_code) override { real_->quit(exit_code); }
  Result<void> create_window(const WindowConfig& config) override {
    return real_->create_window(config);
  }
  bool has_window(std::string_view label) const override { return real_->has_window(label); }
  Result<WindowState> window_state(std::string_view label) const override {
    return real_->window_state(label);
  }
  Result<void> close_window(std::string_view label) override { return real_->close_window(label); }
  Result<void> show(std::string_view label) override { return real_->show(label); }
  Result<void> unminimize(std::string_view label) override { return real_->unminimize(label); }
  Result<void> set_focus(std::string_view label) override { return real_->set_focus(label); }
  Result<void> toggle_devtools(std::string_view label) override {
    return real_->toggle_devtools(label);
  }
  void deliver(std::string_view label, std::string_view message) override {
    delivered.push_back(json::parse(message));
    real_->deliver(label, message);
  }
  void evaluate_script(std::string_view label, std::string_view script) override {
    real_->evaluate_script(label, script);
  }
  void save_dialog(std::string_view label, const SaveDialogOptions& options,
                   std::function<void(std::optional<std::string>)> done) override {
    real_->save_dialog(label, options, std::move(done));
  }
  void message_dialog(std::string_view label, const MessageDialogOptions& options,
                      std::function<void(bool)> done) override {
    real_->message_dialog(label, options, std::move(done));
  }
  Result<void> open_url(std::string_view url) override { return real_->open_url(url); }

  int pages_loaded = 0;

 private:
  Result<void> on_ready() override { return host_->on_ready(); }
  void on_page_message(std::string_view label, std::string_view origin,
                       std::string_view raw) override {
    const json message = json::parse(raw, nullptr, false);
    posted.push_back(message);
    host_->on_page_message(label, origin, raw);
    if (after) after(message);
  }
  AssetResponse on_asset_request(std::string_view path) override {
    return host_->on_asset_request(path);
  }
  void on_page_loaded(std::string_view label) override {
    ++pages_loaded;
    host_->on_page_loaded(label);
  }
  void on_window_closed(std::string_view label) override { host_->on_window_closed(label); }

  std::unique_ptr<WindowBackend> real_;
  BackendHost* host_ = nullptr;
};

Context page_context() {
  Context context = testing_window::app_context(
      R"(["event:allow-listen", "event:allow-unlisten", "event:allow-emit"])");
  context.assets = &test::page_fixture_assets();
  return context;
}

// One command call of the page, as the application's dispatcher gets it.
struct Call {
  std::string name;
  json args;
  Responder responder;
};

class PageLifetime : public testing::Test {
 protected:
  void SetUp() override {
    if (!g_getenv("DISPLAY")) GTEST_SKIP() << "no display";
  }

  // Builds the application on the recorded real window; `on_call` answers the page's
  // application commands (it keeps the responder to answer later).
  void run(std::function<void(Call&, const AppHandle&)> on_call) {
    auto recorded = std::make_unique<RecordedWindow>(gtk::make_backend({}));
    window_ = recorded.get();
    Builder builder;
    builder.backend(std::move(recorded))
        .arguments({"/usr/bin/kestrilo"})
        .worker_threads(2)
        .invoke_handler([this, on_call](CommandRequest& request) {
          Call call{request.name, request.args, std::move(request.responder)};
          if (call.name == "heard") heard_.push_back(call.args);
          on_call(call, request.app);
          // What the test neither answered nor kept is answered with null.
          if (call.responder && !call.responder.answered()) call.responder.resolve();
          return true;
        });
    auto built = builder.build(page_context());
    ASSERT_TRUE(built.ok()) << built.error().message;
    app_.emplace(std::move(*built));
    auto code = testing_window::run_within(*app_, 60);
    ASSERT_TRUE(code.ok()) << code.error().message;
    ASSERT_NE(*code, testing_window::kOutOfTime) << "the window test ran out of time";
  }

  // The event messages that the application delivered for `event`.
  std::vector<json> delivered_events(const std::string& event) const {
    std::vector<json> out;
    for (const json& m : window_->delivered) {
      if (m.value("kind", "") == "event" && m.value("event", "") == event) out.push_back(m);
    }
    return out;
  }

  const test::TempFolder root_{"kestrilo-pages", std::filesystem::perms::owner_all};
  const test::ScopedEnv data_{"XDG_DATA_HOME", root_.path().string()};
  const test::ScopedEnv gsettings_{"GSETTINGS_BACKEND", "memory"};
  std::vector<json> heard_;           // what the page's handlers heard, in order
  std::optional<App> app_;            // kept after its run for what its window recorded
  RecordedWindow* window_ = nullptr;  // owned by app_
};

TEST_F(PageLifetime, AReloadedPageHearsNothingAndGetsNoAnswerMeantForTheOldOne) {
  int starts = 0;
  std::optional<Responder> old_open;
  std::vector<json> resolved;
  run([&](Call& call, const AppHandle& app) {
    if (call.name == "start") {
      // First load: listen for "audit-old", leave call 3 open, reload. After it: listen for
      // "audit-new", which gets the same listener number, 1, and call 3 again.
      ++starts;
      call.responder.resolve(starts == 1 ? json{{"listen", "audit-old"}, {"then", "reload"}}
                                         : json{{"listen", "audit-new"}, {"then", "stay"}});
    } else if (call.name == "open" && starts == 1) {
      old_open = std::move(call.responder);  // answered once the new page waits on call 3
    } else if (call.name == "open") {
      // In this order, each after the one before: the old page's answer, its event, an event
      // message for its listener already on its way, the new page's event and answer.
      ASSERT_TRUE(old_open.has_value());
      old_open->resolve("meant for the old page");
      EXPECT_TRUE(app.emit("audit-old", "old page's event").ok());
      app.run_on_main_thread([this] {
        window_->real().deliver("main", event_message("audit-old", 1, "already on its way"));
      });
      EXPECT_TRUE(app.emit("audit-new", "new page's event").ok());
      call.responder.resolve("meant for the new page");
    } else if (call.name == "resolved") {
      resolved.push_back(call.args["value"]);
    }
    const bool new_event_heard = !heard_.empty() && heard_.back()["event"] == "audit-new";
    if (new_event_heard && !resolved.empty()) app.exit(0);
  });

  EXPECT_EQ(starts, 2);
  EXPECT_EQ(window_->pages_loaded, 2);
  // The listen calls of both pages used listener 1.
  std::vector<json> listens;
  for (const json& m : window_->posted) {
    if (m.value("cmd", "") == "plugin:event|listen") listens.push_back(m["args"]);
  }
  EXPECT_EQ(listens, (std::vector<json>{{{"event", "audit-old"}, {"listener", 1}},
                                        {{"event", "audit-new"}, {"listener", 1}}}));
  EXPECT_EQ(heard_, (std::vector<json>{{{"handler", "audit-new"},
                                        {"event", "audit-new"},
                                        {"id", 1},
                                        {"payload", "new page's event"}}}));
  EXPECT_EQ(resolved, (std::vector<json>{"meant for the new page"}));
  // The application kept no listener of the old page: its event went to nobody.
  EXPECT_TRUE(delivered_events("audit-old").empty()) << window_->delivered.size();
  EXPECT_EQ(delivered_events("audit-new").size(), 1u);
}

TEST_F(PageLifetime, ARouteChangeWithinThePageKeepsItsListeners) {
  int starts = 0;
  run([&](Call& call, const AppHandle& app) {
    if (call.name == "start") {
      ++starts;
      call.responder.resolve(json{{"listen", "proxy-progress"}, {"then", "stay"}});
    } else if (call.name == "open") {
      // The page changes its address as the router does (history, fragment), then hears.
      app.run_on_main_thread([this] {
        window_->real().evaluate_script(
            "main",
            "history.pushState({}, '', '/main/faq?q=100%');"
            "location.hash = '50%';"
            "window.__KESTRILO__.invoke('moved', { href: location.href });");
      });
    } else if (call.name == "moved") {
      EXPECT_EQ(call.args["href"], "app://localhost/main/faq?q=100%#50%");
      EXPECT_TRUE(app.emit("proxy-progress", json{{"body", json::array()}}).ok());
    } else if (call.name == "heard") {
      app.exit(0);
    }
  });
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(window_->pages_loaded, 1);
  ASSERT_EQ(heard_.size(), 1u);
  EXPECT_EQ(heard_[0]["event"], "proxy-progress");
}

TEST_F(PageLifetime, APageBackFromTheHistoryHearsItsEventsAgain) {
  // The page goes to another document and back. Whether the web view brings it back from its
  // cache or loads it anew, its listener hears the next emission.
  int starts = 0;
  bool restored = false;
  run([&](Call& call, const AppHandle& app) {
    if (call.name == "start") {
      ++starts;
      call.responder.resolve(json{{"listen", "audit-kept"}, {"then", starts == 1 ? "leave" : ""}});
    } else if (call.name == "restored" || (call.name == "open" && starts > 1)) {
      // Back and listening: a page from the cache has registered its listener again by now.
      restored = restored || call.name == "restored";
      EXPECT_TRUE(app.emit("audit-kept", "after coming back").ok());
    } else if (call.name == "heard") {
      app.exit(0);
    }
  });
  std::printf("the page came back %s\n",
              restored ? "from the back-forward cache" : "as a new document");
  ASSERT_EQ(heard_.size(), 1u);
  EXPECT_EQ(heard_[0]["payload"], "after coming back");
  EXPECT_EQ(window_->pages_loaded, 3);
}

}  // namespace
}  // namespace kestrilo::shell
