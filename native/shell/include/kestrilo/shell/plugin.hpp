#pragma once
// A plugin of the shell: named, initialised in registration order, answering the commands
// "plugin:<name>|<command>" that the permission authority admitted.

#include <string>
#include <string_view>

#include "kestrilo/shell/app_handle.hpp"
#include "kestrilo/shell/command_request.hpp"

namespace kestrilo::shell {

class Plugin {
 public:
  virtual ~Plugin() = default;

  // "single-instance", "deep-link", "dialog", "fs", "opener", "store", "updater", "process".
  virtual std::string_view name() const = 0;

  // When the application is built, in registration order, before the main loop runs.
  // `settings` is the plugin's object of the configuration (null when it has none). An error
  // stops start-up; app.exit(code) ends it early without an error.
  virtual Result<void> initialize(const AppHandle& app, const Json& settings) {
    (void)app;
    (void)settings;
    return {};
  }

  // A script injected into every page at document start, after the bridge (empty: none).
  virtual std::string page_script() const { return {}; }

  // The main loop runs and the configured windows exist; before the setup hook.
  virtual void on_ready(const AppHandle& app) { (void)app; }

  // An admitted command of this plugin (`command` without the prefix: "write_text_file").
  // Answer through request.responder, now or later. False: the plugin has no such command, and
  // the bridge answers "not supported".
  virtual bool handle(std::string_view command, CommandRequest& request) = 0;

  // The main loop has ended.
  virtual void on_exit(const AppHandle& app) { (void)app; }
};

}  // namespace kestrilo::shell
