#pragma once
// Builder -> App: what the application is made of, put together once.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "kestrilo/shell/application.hpp"
#include "kestrilo/shell/command_request.hpp"
#include "kestrilo/shell/context.hpp"
#include "kestrilo/shell/result.hpp"
#include "kestrilo/shell/window_backend.hpp"

namespace kestrilo::shell {

class Plugin;

// The application's command dispatcher: true when it handled the name (it answers through the
// request's responder), false for a name it does not know.
using InvokeHandler = std::function<bool(CommandRequest& request)>;
using SetupHook = std::function<Result<void>(App& app)>;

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

// The process's arguments as this process got them, program path first
// (platform::process_arguments).
std::vector<std::string> process_arguments();

}  // namespace kestrilo::shell
