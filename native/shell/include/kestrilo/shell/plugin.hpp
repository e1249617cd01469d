#pragma once
// A plugin of the shell: named, initialised in registration order, answering the commands
// "plugin:<name>|<command>" that the permission authority admitted.

#include <string>
#include <string_view>

#include "kestrilo/shell/app_handle.hpp"
#include "kestrilo/shell/commands.hpp"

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

  // The plugin's commands "plugin:<name>|<command>", each by its name without the prefix
  // ("write_text_file"): asked once, when the application is built. The bridge runs an
  // admitted command from this table; a granted command that the table does not name answers
  // "not supported".
  virtual CommandTable commands() { return {}; }

  // The main loop has ended.
  virtual void on_exit(const AppHandle& app) { (void)app; }
};

}  // namespace kestrilo::shell
