#pragma once
// The built application: runs the main loop.

#include <memory>

#include "kestrilo/shell/app_handle.hpp"
#include "kestrilo/shell/path_resolver.hpp"
#include "kestrilo/shell/result.hpp"

namespace kestrilo::shell {

class AppCore;  // the application's shared internals (src/app_core.hpp, private to the shell)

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

}  // namespace kestrilo::shell
