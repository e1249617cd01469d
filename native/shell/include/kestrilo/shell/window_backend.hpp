#pragma once
// What a window backend implements (gtk/: the real window; headless/: a scripted page) and
// what it calls back into (BackendHost, implemented by the application).
//
// Threads: run() runs the main loop on the calling (main) thread. Every other member is called
// on the main thread, except post(), which any thread may call. BackendHost callbacks are made
// on the main thread, except on_asset_request, which may come from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrilo/shell/result.hpp"

namespace kestrilo::shell {

// An RGBA image, 8 bits per channel, rows top to bottom.
struct IconRgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, static storage
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool dark_theme = false;  // false: follow the system
  bool devtools = false;    // Ctrl+Shift+I toggles the web view's developer tools
  bool zoom_hotkeys = false;
  // The start address: "app://localhost/index.html" or the development server's address.
  std::string url;
  std::optional<IconRgba> icon;
  // Scripts injected at document start of every page load, in order (bridge first).
  std::vector<std::string> init_scripts;
  // Persistent folder for the web view's data (local storage survives restarts).
  std::string data_dir;
};

struct AssetResponse {
  int status = 200;
  std::string mime_type;
  std::string body;  // uncompressed bytes
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "json", "csv"
};

struct SaveDialogOptions {
  std::string title;
  std::string default_path;  // a file name or a full path; empty: none
  std::vector<DialogFilter> filters;
};

enum class MessageDialogKind { info, warning, error };
enum class MessageDialogButtons { ok, ok_cancel, yes_no };

struct MessageDialogOptions {
  std::string title;
  std::string message;
  MessageDialogKind kind = MessageDialogKind::info;
  MessageDialogButtons buttons = MessageDialogButtons::ok;
};

// What the window reports of itself, for the window query commands.
struct WindowState {
  std::string title;
  int x = 0, y = 0;           // outer position, logical pixels
  int width = 0, height = 0;  // inner size, logical pixels
  int outer_width = 0, outer_height = 0;
  double scale_factor = 1.0;
  bool visible = true;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
};

// Implemented by the application; the backend calls it.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // The main loop is running; the application creates its windows and runs its setup hook.
  // An error ends the loop and run() answers it.
  virtual Result<void> on_ready() = 0;
  // A message from the page of window `label`, loaded from `origin` ("app://localhost",
  // "http://localhost:1420"). Replies go back through WindowBackend::deliver.
  virtual void on_page_message(std::string_view label, std::string_view origin,
                               std::string_view raw) = 0;
  // A request of the web view for a path of the local origin ("/", "/main/account?x=1").
  virtual AssetResponse on_asset_request(std::string_view path) = 0;
  // Window `label` shows a new document: its first page, a reload, or a navigation to another
  // page (not a change of address within the page). What the page before it registered is
  // gone with it.
  virtual void on_page_loaded(std::string_view label) = 0;
  // Window `label` is gone (closed by the user or by close_window).
  virtual void on_window_closed(std::string_view label) = 0;
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;

  virtual std::string_view name() const = 0;  // "gtk", "headless"

  // Connects to what the windows need (the display); Builder::build calls it before any plugin
  // initialises, so that a program that cannot show its window ends before it holds anything.
  // run() opens the backend itself when nobody did.
  virtual Result<void> open() = 0;
  // Runs the main loop until quit(); calls host.on_ready() once from inside the loop.
  // Answers the exit code given to quit(), or the error of on_ready().
  virtual Result<int> run(BackendHost& host) = 0;
  // Thread-safe: runs `task` on the main loop soon. A task posted before the loop runs waits
  // for it and runs once on_ready() has returned, in the order of posting; tasks posted after
  // the loop ended are dropped.
  virtual void post(std::function<void()> task) = 0;
  // Ends the main loop; run() answers `exit_code`.
  virtual void quit(int exit_code) = 0;

  virtual Result<void> create_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual Result<WindowState> window_state(std::string_view label) const = 0;
  virtual Result<void> close_window(std::string_view label) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> unminimize(std::string_view label) = 0;
  virtual Result<void> set_focus(std::string_view label) = 0;
  virtual Result<void> toggle_devtools(std::string_view label) = 0;

  // Delivers one native -> page message (bridge_protocol.hpp) to the page of `label`.
  virtual void deliver(std::string_view label, std::string_view message) = 0;
  virtual void evaluate_script(std::string_view label, std::string_view script) = 0;

  // Native dialogs, modal for window `label`; `done` runs on the main thread.
  virtual void save_dialog(std::string_view label, const SaveDialogOptions& options,
                           std::function<void(std::optional<std::string>)> done) = 0;
  virtual void message_dialog(std::string_view label, const MessageDialogOptions& options,
                              std::function<void(bool accepted)> done) = 0;

  // Opens `url` with the system's default handler (the browser, the mail program).
  virtual Result<void> open_url(std::string_view url) = 0;
};

struct BackendOptions {
  bool automation = false;  // WebDriver automation (--automation)
};

// The headless backend: no display needed (headless.hpp has its scripted page).
std::unique_ptr<WindowBackend> make_headless_backend();
// The GTK/WebKitGTK backend; only present when built (gtk/).
std::unique_ptr<WindowBackend> make_gtk_backend(const BackendOptions& options);
// The program's backend: the real window (gtk), whose open() fails when there is no display;
// the headless page only when KESTRILO_BACKEND is "headless" (tests ask for it).
std::unique_ptr<WindowBackend> make_default_backend(const BackendOptions& options);

}  // namespace kestrilo::shell
