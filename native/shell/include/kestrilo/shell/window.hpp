#pragma once
// A handle to one window of the application.

#include <memory>
#include <string>
#include <string_view>

#include "kestrilo/shell/bridge_protocol.hpp"
#include "kestrilo/shell/result.hpp"
#include "kestrilo/shell/window_backend.hpp"

namespace kestrilo::shell {

class AppCore;  // the application's shared internals (src/app_core.hpp, private to the shell)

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

}  // namespace kestrilo::shell
