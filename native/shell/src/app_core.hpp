#pragma once
// The application's shared internals, reached by every AppHandle. Private to the shell.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include "kestrilo/shell/app.hpp"
#include "kestrilo/shell/commands.hpp"
#include "kestrilo/shell/plugin.hpp"
#include "kestrilo/shell/runtime.hpp"

namespace kestrilo::shell {

class AppCore : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  Context context;
  std::unique_ptr<WindowBackend> backend;
  std::unique_ptr<Runtime> runtime;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  InvokeHandler invoke_handler;
  SetupHook setup_hook;  // taken out and called at most once
  App* app = nullptr;    // set while App::run runs
  std::vector<std::string> arguments;
  WriteGrant write_grant;

  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};
  bool loop_running = false;

  // Event listeners: touched on the main thread only. They belong to the document that
  // registered them and go when the window shows another one.
  struct Listener {
    std::string window;
    std::string event;
    std::uint64_t id;
  };
  std::vector<Listener> listeners;
  // How many documents each window has shown (main thread only): a reply goes only to the
  // document that made the call, never to the next one, whose call numbers start again.
  std::map<std::string, std::uint64_t, std::less<>> page_loads;

  // BackendHost
  Result<void> on_ready() override;
  void on_page_message(std::string_view label, std::string_view origin,
                       std::string_view raw) override;
  AssetResponse on_asset_request(std::string_view path) override;
  void on_page_loaded(std::string_view label) override;
  void on_window_closed(std::string_view label) override;

  std::uint64_t page_of(std::string_view window) const;

  void dispatch(CommandRequest request);
  void deliver_event(const std::string* target, const std::string& event, const Json& payload);
  std::string start_url() const;
  void request_exit(int code);

  // The command sets by plugin name: each plugin's table, then the shell's own sets (event,
  // app, window, webview, path: core_commands.cpp) under the names no plugin took.
  std::map<std::string, CommandTable, std::less<>> command_sets;
  CommandTable event_commands();
  CommandTable app_commands();
  CommandTable window_commands();
  CommandTable webview_commands();
  std::map<std::string, CommandTable, std::less<>> core_command_sets();
};

// The program's file as this process found it at start (app_handle.cpp): the first call reads it.
const std::string& program_file();

}  // namespace kestrilo::shell
