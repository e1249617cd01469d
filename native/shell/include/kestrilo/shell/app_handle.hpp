#pragma once
// What commands, plugins and hooks get to reach the application.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "kestrilo/shell/bridge_protocol.hpp"
#include "kestrilo/shell/context.hpp"
#include "kestrilo/shell/path_resolver.hpp"
#include "kestrilo/shell/result.hpp"
#include "kestrilo/shell/window.hpp"
#include "kestrilo/shell/window_backend.hpp"
#include "kestrilo/shell/write_grant.hpp"

namespace kestrilo::shell {

class AppCore;  // the application's shared internals (src/app_core.hpp, private to the shell)

// Cheap to copy; every copy reaches the same application.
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

  // A handle that does not keep the application alive: for a thread of a plugin that may
  // outlive it.
  class Weak {
   public:
    Weak() = default;
    // The application, while it still exists.
    std::optional<AppHandle> lock() const {
      auto core = core_.lock();
      if (!core) return std::nullopt;
      return AppHandle(std::move(core));
    }

   private:
    friend class AppHandle;
    explicit Weak(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}
    std::weak_ptr<AppCore> core_;
  };
  Weak weak() const { return Weak(core_); }

 private:
  void* find_state(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

}  // namespace kestrilo::shell
