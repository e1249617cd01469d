// App and Builder: the application put together once, then run.
#include "app_core.hpp"
#include "kestrilo/platform/process.hpp"

namespace kestrilo::shell {

// ---- App ------------------------------------------------------------------------------------

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
// `core_` is null in an App that was moved from, and such an App does nothing here.
App::~App() {
  if (core_) core_->runtime.reset();  // tasks end before the state they use goes away
}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

AppHandle App::handle() const { return AppHandle(core_); }
PathResolver App::path() const { return PathResolver(core_->context.config.identifier); }

Result<int> App::run() {
  // When a plugin requested exit during build, the loop never starts and the stored code is the
  // result.
  if (core_->exit_requested) return core_->exit_code.load();
  // `app` points at this App only while the backend runs, so the setup hook called from on_ready
  // can reach it.
  core_->app = this;
  auto result = core_->backend->run(*core_);
  // Cleared so that a later request_exit only records its code instead of calling quit on a
  // finished loop.
  core_->loop_running = false;
  core_->app = nullptr;
  AppHandle handle(core_);
  // The on_exit hooks run after the loop has ended, in registration order.
  for (const auto& plugin : core_->plugins) plugin->on_exit(handle);
  return result;
}

// ---- Builder --------------------------------------------------------------------------------

struct Builder::Parts {
  // One value per type; the key is the value's type.
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  InvokeHandler invoke;
  std::unique_ptr<WindowBackend> backend;
  std::optional<std::vector<std::string>> arguments;
  std::size_t worker_threads = 0;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) { (void)program_file(); }
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

// When the type is already managed, the first value stays and false is returned.
bool Builder::manage_any(std::type_index type, std::shared_ptr<void> value) {
  return parts_->states.emplace(type, std::move(value)).second;
}
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke = std::move(handler);
  return *this;
}
Builder& Builder::backend(std::unique_ptr<WindowBackend> backend) {
  parts_->backend = std::move(backend);
  return *this;
}
Builder& Builder::arguments(std::vector<std::string> args) {
  parts_->arguments = std::move(args);
  return *this;
}
Builder& Builder::worker_threads(std::size_t count) {
  parts_->worker_threads = count;
  return *this;
}

Result<App> Builder::build(Context context) {
  auto core = std::make_shared<AppCore>();
  core->context = std::move(context);
  core->backend = std::move(parts_->backend);
  // Without a backend, nothing has been opened yet, so nothing needs undoing.
  if (!core->backend) return Error::failed("no window backend was given");
  // Before any plugin: a program that cannot show its window holds nothing (no instance lock).
  if (auto opened = core->backend->open(); !opened) return opened.error();
  core->states = std::move(parts_->states);
  core->invoke_handler = std::move(parts_->invoke);
  core->setup_hook = std::move(parts_->setup);
  // Arguments given to the builder take the place of the process's own.
  core->arguments = parts_->arguments ? std::move(*parts_->arguments) : process_arguments();
  core->runtime = std::make_unique<Runtime>(parts_->worker_threads);
  // Duplicate plugin names fail the build before any plugin's commands are taken or any plugin is
  // initialised.
  for (std::size_t i = 0; i < parts_->plugins.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (parts_->plugins[i]->name() == parts_->plugins[j]->name()) {
        return Error::failed("plugin " + std::string(parts_->plugins[i]->name()) +
                             " registered twice");
      }
    }
  }
  core->plugins = std::move(parts_->plugins);
  for (const auto& plugin : core->plugins) {
    try {
      // Each plugin's command table is filed under its name. A `commands()` that throws fails the
      // build with the plugin's name in the message.
      core->command_sets.emplace(plugin->name(), plugin->commands());
    } catch (const std::exception& e) {
      return Error::failed("plugin " + std::string(plugin->name()) + ": " + e.what());
    }
  }
  // `try_emplace` adds a core set only under a name that no plugin took, so a plugin's table wins
  // any clash.
  for (auto& [name, table] : core->core_command_sets()) {
    core->command_sets.try_emplace(name, std::move(table));
  }
  // The App owns the core from here, so an early error return destroys it and resets the runtime
  // first.
  App app(core);
  AppHandle handle(core);
  for (const auto& plugin : core->plugins) {
    const Json& all = core->context.config.plugins;
    // Each plugin gets its own member of config.plugins, or null when the member is absent or the
    // section is not an object.
    Json settings = all.is_object() && all.contains(plugin->name())
                        ? all.at(std::string(plugin->name()))
                        : Json();
    if (auto done = plugin->initialize(handle, settings); !done) {
      return Error::failed("plugin " + std::string(plugin->name()) +
                           " failed to initialise: " + done.error().message);
    }
    // Plugins after this one are never initialised, and run() then returns the stored code without
    // starting the loop.
    if (core->exit_requested) break;  // e.g. handed over to the running instance
  }
  return app;
}

Result<int> Builder::run(Context context) {
  auto app = build(std::move(context));
  if (!app) return app.error();
  return app->run();
}

std::vector<std::string> process_arguments() { return platform::process_arguments(); }

}  // namespace kestrilo::shell
