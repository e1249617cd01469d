#pragma once
// The application: Builder -> App, the handle that commands and plugins get, and the command
// request with its responder and argument readers.

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "kestrilo/shell/bridge_protocol.hpp"
#include "kestrilo/shell/context.hpp"
#include "kestrilo/shell/result.hpp"
#include "kestrilo/shell/window_backend.hpp"

namespace kestrilo::shell {

class AppCore;  // the application's shared internals (app_core.hpp, private)
class Plugin;
class Runtime;
class App;

// Answers one call exactly once, from any thread (the answer is marshalled to the main loop).
// A responder dropped unanswered rejects the call, so a page promise never hangs.
class Responder {
 public:
  Responder() = default;
  using Sink = std::function<void(bool ok, Json value)>;
  explicit Responder(Sink sink);

  void resolve(Json value = nullptr);
  void reject(Json error);
  bool answered() const noexcept;
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A handle to one window; valid on the main thread.
class Window {
 public:
  Window(std::shared_ptr<AppCore> core, std::string label);
  const std::string& label() const noexcept { return label_; }
  Result<void> show() const;
  Result<void> unminimize() const;
  Result<void> set_focus() const;
  Result<WindowState> state() const;
  // The window's emitter: the event goes to every listener of every window (as AppHandle::emit).
  Result<void> emit(std::string_view event, Json payload) const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

// The shell's path resolver (the folders of "Linux folders and origin").
class PathResolver {
 public:
  Result<std::filesystem::path> resource_dir() const;  // the executable's folder
  Result<std::filesystem::path> app_data_dir() const;  // $XDG_DATA_HOME/<identifier>
  Result<std::filesystem::path> app_config_dir() const;
  // Private to the user: $XDG_RUNTIME_DIR, or a 0700 kestrilo-<uid> folder in the temp folder.
  Result<std::filesystem::path> runtime_dir() const;

  explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}

 private:
  std::string identifier_;
};

// The path the user has just chosen in the save dialog: the only path the fs plugin writes.
class WriteGrant {
 public:
  void grant(std::filesystem::path path);
  void clear();
  bool allows(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
};

// What commands, plugins and hooks get. Cheap to copy; every copy reaches the same application.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Thread-safe: delivers `payload` to every listener of `event` in every window, on the main
  // loop.
  Result<void> emit(std::string_view event, Json payload) const;
  Result<void> emit_to(std::string_view window, std::string_view event, Json payload) const;
  // Runs `task` on the async runtime's pool, detached: for short tasks.
  void spawn(std::function<void()> task) const;
  // Runs `task` on a thread of its own, detached: for tasks that block for long (a check, a
  // download), so that they hold no worker of the pool.
  void spawn_blocking(std::function<void()> task) const;
  // Thread-safe: runs `task` on the main loop.
  void run_on_main_thread(std::function<void()> task) const;

  // Managed state by type; throws std::logic_error when no such state is managed.
  template <class T>
  T& state() const {
    T* p = try_state<T>();
    if (p == nullptr) throw std::logic_error("state not managed");
    return *p;
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state(std::type_index(typeid(T))));
  }

  const Context& context() const;
  PathResolver path() const;
  std::optional<Window> get_window(std::string_view label) const;  // main thread
  WindowBackend& backend() const;
  WriteGrant& write_grant() const;
  // The process's arguments, the program path first.
  const std::vector<std::string>& arguments() const;

  // Ends the main loop with `code` (before the loop runs: start-up stops after the current
  // plugin and run() answers `code`).
  void exit(int code) const;
  // Thread-safe: the main loop has been asked to end (the window closed, exit() was called);
  // what is posted to it now may never run.
  bool exiting() const noexcept;
  // Replaces the process with a new start of the same program and arguments.
  Result<void> restart() const;

  const std::shared_ptr<AppCore>& core() const noexcept { return core_; }

 private:
  void* find_state(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

// One call of a command, as the bridge hands it to the dispatcher or a plugin.
struct CommandRequest {
  std::string name;            // "consume_pending_deep_link", "plugin:fs|write_text_file"
  Json args = Json::object();  // the argument object
  bool body_is_json = true;    // false: the page sent arguments that are not a JSON object
  std::string window;          // label of the calling window
  std::string origin;          // the calling page's origin
  Responder responder;
  AppHandle app;
};

// Argument readers (by exact key). Each answers the value or the invalid-argument error that
// names the key, the command and the reason; reject_invalid_argument answers it to the page.
Result<std::string> read_string(const CommandRequest& request, std::string_view key);
Result<std::optional<std::string>> read_optional_string(const CommandRequest& request,
                                                        std::string_view key);
Result<std::vector<std::string>> read_string_list(const CommandRequest& request,
                                                  std::string_view key);
Result<bool> read_optional_bool(const CommandRequest& request, std::string_view key, bool fallback);
void reject_invalid_argument(CommandRequest& request, const Error& error);
// "command <name> not found"
std::string command_not_found_text(std::string_view name);
// "<command>: not supported by this build"
std::string not_supported_text(std::string_view command);

// The application's command dispatcher: true when it handled the name (it answers through the
// request's responder), false for a name it does not know.
using InvokeHandler = std::function<bool(CommandRequest& request)>;
using SetupHook = std::function<Result<void>(App& app)>;

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);
  ~App();
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;

  AppHandle handle() const;
  PathResolver path() const;
  // Runs the main loop: creates the configured windows, runs the setup hook once, serves the
  // pages until the loop ends. Answers the exit code.
  Result<int> run();

 private:
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  // Places `value` under management; a type can be managed once (false the second time).
  template <class T>
  bool manage(T value) {
    return manage_any(std::type_index(typeid(T)),
                      std::shared_ptr<void>(std::make_shared<T>(std::move(value))));
  }
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  // The window backend (make_default_backend, make_headless_backend, ...); required.
  Builder& backend(std::unique_ptr<WindowBackend> backend);
  // The process's arguments, program path first; default: those of this process.
  Builder& arguments(std::vector<std::string> args);
  // Worker threads of the async runtime; default: one per hardware thread.
  Builder& worker_threads(std::size_t count);

  // Builds the application: initialises the plugins in registration order. A plugin may end
  // start-up early (the single-instance hand-over): then the answer is an App whose run()
  // answers that exit code at once.
  Result<App> build(Context context);
  Result<int> run(Context context);

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The process's arguments as this process got them (/proc/self/cmdline), program path first.
std::vector<std::string> process_arguments();

}  // namespace kestrilo::shell
