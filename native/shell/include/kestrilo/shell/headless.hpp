#pragma once
// The headless window backend: no display, no web view. Its "page" is a script that invokes
// commands through the same page message protocol as a real page and records every reply and
// event. Tests drive it in-process, and the program's tests ask the program for it
// (KESTRILO_BACKEND=headless), with an optional script file (KESTRILO_HEADLESS_SCRIPT, see
// headless_script.hpp).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrilo/shell/bridge_protocol.hpp"
#include "kestrilo/shell/window_backend.hpp"

namespace kestrilo::shell {

class HeadlessBackend : public WindowBackend {
 public:
  struct Reply {
    std::uint64_t id = 0;
    bool ok = false;
    Json value;  // the value, or the error
  };
  struct Event {
    std::string window;
    std::string event;
    std::uint64_t listener = 0;
    Json payload;
  };
  struct HeadlessWindow {
    WindowConfig config;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    int show_calls = 0, unminimize_calls = 0, focus_calls = 0;
  };

  HeadlessBackend();
  ~HeadlessBackend() override;

  // The page script: runs on the main thread once the windows exist and the setup hook ran.
  // When it returns the loop goes on until quit() (call quit() from the script to end).
  void set_script(std::function<void(HeadlessBackend&)> script);

  // Scripted page operations (main thread, from the script).
  std::uint64_t invoke(std::string_view window, std::string_view cmd, Json args = Json::object(),
                       std::string_view origin = kLocalOrigin);
  void send_raw(std::string_view window, std::string_view origin, std::string_view raw);
  // invoke, then run the loop until the reply arrives (or the time runs out: a reply with
  // ok false and the error "timed out").
  Reply call(std::string_view window, std::string_view cmd, Json args = Json::object(),
             std::string_view origin = kLocalOrigin,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Registers a listener through plugin:event|listen; answers its number.
  std::uint64_t listen(std::string_view window, std::string_view event);
  // The page of `window` is replaced by a new document, as a reload replaces it.
  void load_page(std::string_view window);
  // Runs posted tasks until `done()` or the time runs out; answers done().
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  AssetResponse fetch(std::string_view path);

  std::optional<Reply> reply(std::uint64_t id) const;
  const std::vector<Event>& events() const noexcept { return events_; }
  std::vector<Event> events_named(std::string_view event) const;
  const std::vector<std::string>& opened_urls() const noexcept { return opened_urls_; }
  const std::vector<SaveDialogOptions>& save_dialogs() const noexcept { return save_dialogs_; }
  const std::vector<MessageDialogOptions>& message_dialogs() const noexcept {
    return message_dialogs_;
  }
  HeadlessWindow* window(std::string_view label);

  // What the next dialogs answer.
  void answer_save_dialogs(std::optional<std::string> path) { save_answer_ = std::move(path); }
  void answer_message_dialogs(bool accepted) { message_answer_ = accepted; }
  // The system handler fails to open addresses (for error paths).
  void fail_open_url(bool fail) { fail_open_url_ = fail; }

  // WindowBackend
  std::string_view name() const override { return "headless"; }
  Result<void> open() override { return {}; }
  Result<int> run(BackendHost& host) override;
  void post(std::function<void()> task) override;
  void quit(int exit_code) override;
  Result<void> create_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) const override;
  Result<WindowState> window_state(std::string_view label) const override;
  Result<void> close_window(std::string_view label) override;
  Result<void> show(std::string_view label) override;
  Result<void> unminimize(std::string_view label) override;
  Result<void> set_focus(std::string_view label) override;
  Result<void> toggle_devtools(std::string_view label) override;
  void deliver(std::string_view label, std::string_view message) override;
  void evaluate_script(std::string_view label, std::string_view script) override;
  void save_dialog(std::string_view label, const SaveDialogOptions& options,
                   std::function<void(std::optional<std::string>)> done) override;
  void message_dialog(std::string_view label, const MessageDialogOptions& options,
                      std::function<void(bool accepted)> done) override;
  Result<void> open_url(std::string_view url) override;

 private:
  bool run_one(std::chrono::steady_clock::time_point until);

  BackendHost* host_ = nullptr;
  std::function<void(HeadlessBackend&)> script_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
  bool quitting_ = false;
  int exit_code_ = 0;

  std::map<std::string, HeadlessWindow, std::less<>> windows_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Reply> replies_;
  std::vector<Event> events_;
  std::vector<std::string> opened_urls_;
  std::vector<SaveDialogOptions> save_dialogs_;
  std::vector<MessageDialogOptions> message_dialogs_;
  std::optional<std::string> save_answer_;
  bool message_answer_ = true;
  bool fail_open_url_ = false;
};

// The page script of the program's headless runs: steps read from `script_path`
// (headless_script.cpp describes them), outcomes written to `record_path` (empty: stdout).
std::function<void(HeadlessBackend&)> headless_script_from_file(std::string script_path,
                                                                std::string record_path);

}  // namespace kestrilo::shell
