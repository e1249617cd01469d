#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "app_core.hpp"
#include "kestrilo/platform/error.hpp"
#include "kestrilo/platform/known_folders.hpp"
#include "kestrilo/shell/page_scripts.hpp"

namespace kestrilo::shell {

// ---- AppCore: the bridge between the backend and the application -------------------------

std::string AppCore::start_url() const {
  if (context.config.dev_build) return context.config.dev_url;
  return std::string(kLocalOrigin) + "/index.html";
}

Plugin* AppCore::find_plugin(std::string_view name) const {
  for (const auto& plugin : plugins) {
    if (plugin->name() == name) return plugin.get();
  }
  return nullptr;
}

void AppCore::request_exit(int code) {
  exit_code = code;
  exit_requested = true;
  if (loop_running) backend->quit(code);
}

Result<void> AppCore::on_ready() {
  loop_running = true;
  AppHandle handle(shared_from_this());
  std::vector<std::string> scripts;
  if (auto bridge = page_script("bridge"); !bridge.empty()) scripts.emplace_back(bridge);
  for (const auto& plugin : plugins) {
    if (auto script = plugin->page_script(); !script.empty()) scripts.push_back(std::move(script));
  }
  std::string data_dir;
  if (auto dir = handle.path().app_data_dir()) data_dir = (*dir / "webview").string();
  for (WindowConfig config : context.config.windows) {
    if (config.url.empty()) config.url = start_url();
    config.init_scripts = scripts;
    if (!config.icon) config.icon = context.default_icon;
    if (config.data_dir.empty()) config.data_dir = data_dir;
    if (auto created = backend->create_window(config); !created) {
      return Error::failed("cannot create window " + config.label + ": " + created.error().message);
    }
  }
  for (const auto& plugin : plugins) plugin->on_ready(handle);
  if (setup_hook) {
    SetupHook hook = std::move(setup_hook);
    setup_hook = nullptr;
    if (app == nullptr) return Error::failed("setup hook without an application");
    if (auto done = hook(*app); !done) {
      return Error::failed("setup hook failed: " + done.error().message);
    }
  }
  return {};
}

void AppCore::on_page_message(std::string_view label, std::string_view origin,
                              std::string_view raw) {
  auto message = parse_invoke_message(raw);
  if (!message) {
    // Without a call id there is nobody to answer; the page's own bug, shown here once.
    std::fprintf(stderr, "bridge: dropped a page message from %.*s: %s\n",
                 static_cast<int>(label.size()), label.data(), message.error().message.c_str());
    return;
  }
  CommandRequest request{.name = std::move(message->cmd),
                         .args = std::move(message->args),
                         .body_is_json = true,
                         .window = std::string(label),
                         .origin = std::string(origin),
                         .responder = {},
                         .app = AppHandle(shared_from_this())};
  request.body_is_json = request.args.is_object();
  std::weak_ptr<AppCore> weak = weak_from_this();
  const std::uint64_t id = message->id;
  std::string window(label);
  request.responder = Responder([weak, id, window](bool ok, Json value) {
    auto core = weak.lock();
    if (!core) return;
    std::string text = reply_message(id, ok, value);
    core->backend->post([weak, window, text = std::move(text)] {
      if (auto c = weak.lock()) c->backend->deliver(window, text);
    });
  });
  dispatch(std::move(request));
}

void AppCore::dispatch(CommandRequest request) {
  // Only the local page may call anything at all.
  if (!context.authority.is_local_origin(request.origin)) {
    request.responder.reject("the page at " + request.origin + " may not call " + request.name);
    return;
  }
  try {
    PluginCommandName parts;
    if (split_plugin_command(request.name, parts)) {
      if (auto admitted = context.authority.admit(request.name, {request.window, request.origin});
          !admitted) {
        request.responder.reject(admitted.error().message);
        return;
      }
      bool handled = false;
      if (Plugin* plugin = find_plugin(parts.plugin)) {
        handled = plugin->handle(parts.command, request);
      } else {
        handled = handle_core(parts.plugin, parts.command, request);
      }
      if (!handled) request.responder.reject(not_supported_text(request.name));
      return;
    }
    if (request.name.starts_with(kPluginPrefix)) {
      request.responder.reject(command_not_found_text(request.name));
      return;
    }
    const std::string name = request.name;
    if (!invoke_handler || !invoke_handler(request)) {
      request.responder.reject(command_not_found_text(name));
    }
  } catch (const std::exception& e) {
    request.responder.reject(std::string(request.name) + " failed: " + e.what());
  }
}

void AppCore::deliver_event(const std::string* target, const std::string& event,
                            const Json& payload) {
  for (const auto& listener : listeners) {
    if (listener.event != event) continue;
    if (target != nullptr && listener.window != *target) continue;
    backend->deliver(listener.window, event_message(event, listener.id, payload));
  }
}

AssetResponse AppCore::on_asset_request(std::string_view path) {
  if (context.assets == nullptr) return {404, "text/plain", "no embedded files"};
  return serve_asset(*context.assets, path);
}

void AppCore::on_window_closed(std::string_view label) {
  std::erase_if(listeners, [&](const Listener& l) { return l.window == label; });
  // The last window closed ends the application.
  bool any = false;
  for (const auto& config : context.config.windows) {
    if (config.label != label && backend->has_window(config.label)) any = true;
  }
  if (!any) request_exit(0);
}

// ---- WriteGrant ---------------------------------------------------------------------------

void WriteGrant::grant(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  path_ = std::filesystem::absolute(path).lexically_normal();
}

void WriteGrant::clear() {
  std::lock_guard lock(mutex_);
  path_.reset();
}

bool WriteGrant::allows(const std::filesystem::path& path) const {
  std::error_code ec;
  auto wanted = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return false;
  std::lock_guard lock(mutex_);
  return path_.has_value() && *path_ == wanted;
}

// ---- Window ---------------------------------------------------------------------------------

Window::Window(std::shared_ptr<AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}
Result<void> Window::show() const { return core_->backend->show(label_); }
Result<void> Window::unminimize() const { return core_->backend->unminimize(label_); }
Result<void> Window::set_focus() const { return core_->backend->set_focus(label_); }
Result<WindowState> Window::state() const { return core_->backend->window_state(label_); }
Result<void> Window::emit(std::string_view event, Json payload) const {
  return AppHandle(core_).emit(event, std::move(payload));
}

// ---- AppHandle ------------------------------------------------------------------------------

Result<void> AppHandle::emit(std::string_view event, Json payload) const {
  if (event.empty()) return Error::invalid_argument("an event needs a name");
  std::weak_ptr<AppCore> weak = core_;
  core_->backend->post([weak, name = std::string(event), payload = std::move(payload)] {
    if (auto core = weak.lock()) core->deliver_event(nullptr, name, payload);
  });
  return {};
}

Result<void> AppHandle::emit_to(std::string_view window, std::string_view event,
                                Json payload) const {
  if (event.empty()) return Error::invalid_argument("an event needs a name");
  std::weak_ptr<AppCore> weak = core_;
  core_->backend->post([weak, target = std::string(window), name = std::string(event),
                        payload = std::move(payload)] {
    if (auto core = weak.lock()) core->deliver_event(&target, name, payload);
  });
  return {};
}

void AppHandle::spawn(std::function<void()> task) const { core_->runtime->spawn(std::move(task)); }
void AppHandle::spawn_blocking(std::function<void()> task) const {
  core_->runtime->spawn_blocking(std::move(task));
}

void AppHandle::run_on_main_thread(std::function<void()> task) const {
  core_->backend->post(std::move(task));
}

const Context& AppHandle::context() const { return core_->context; }
PathResolver AppHandle::path() const { return PathResolver(core_->context.config.identifier); }

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!core_->backend->has_window(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

WindowBackend& AppHandle::backend() const { return *core_->backend; }
WriteGrant& AppHandle::write_grant() const { return core_->write_grant; }
const std::vector<std::string>& AppHandle::arguments() const { return core_->arguments; }
void AppHandle::exit(int code) const { core_->request_exit(code); }
bool AppHandle::exiting() const noexcept { return core_->exit_requested.load(); }

namespace {

// The program's file as this process found it at start. An update replaces that file while the
// program runs, and /proc/self/exe then names the old, deleted one: a restart starts the path.
const std::string& program_file() {
  static const std::string path = [] {
    auto file = platform::executable_path();
    return file ? file->string() : std::string("/proc/self/exe");
  }();
  return path;
}

}  // namespace

Result<void> AppHandle::restart() const {
  for (const auto& plugin : core_->plugins) plugin->on_exit(*this);
  std::fflush(nullptr);
  std::vector<char*> argv;
  for (auto& arg : core_->arguments) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(program_file().c_str(), argv.data());
  return Error::failed("cannot start the program again: " + platform::last_os_error().message);
}

void* AppHandle::find_state(std::type_index type) const {
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second.get();
}

// ---- App ------------------------------------------------------------------------------------

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
App::~App() {
  if (core_) core_->runtime.reset();  // tasks end before the state they use goes away
}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

AppHandle App::handle() const { return AppHandle(core_); }
PathResolver App::path() const { return PathResolver(core_->context.config.identifier); }

Result<int> App::run() {
  if (core_->exit_requested) return core_->exit_code.load();
  core_->app = this;
  auto result = core_->backend->run(*core_);
  core_->loop_running = false;
  core_->app = nullptr;
  AppHandle handle(core_);
  for (const auto& plugin : core_->plugins) plugin->on_exit(handle);
  return result;
}

// ---- Builder --------------------------------------------------------------------------------

struct Builder::Parts {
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
  if (!core->backend) return Error::failed("no window backend was given");
  core->states = std::move(parts_->states);
  core->invoke_handler = std::move(parts_->invoke);
  core->setup_hook = std::move(parts_->setup);
  core->arguments = parts_->arguments ? std::move(*parts_->arguments) : process_arguments();
  core->runtime = std::make_unique<Runtime>(parts_->worker_threads);
  for (std::size_t i = 0; i < parts_->plugins.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (parts_->plugins[i]->name() == parts_->plugins[j]->name()) {
        return Error::failed("plugin " + std::string(parts_->plugins[i]->name()) +
                             " registered twice");
      }
    }
  }
  core->plugins = std::move(parts_->plugins);
  App app(core);
  AppHandle handle(core);
  for (const auto& plugin : core->plugins) {
    const Json& all = core->context.config.plugins;
    Json settings = all.is_object() && all.contains(plugin->name())
                        ? all.at(std::string(plugin->name()))
                        : Json();
    if (auto done = plugin->initialize(handle, settings); !done) {
      return Error::failed("plugin " + std::string(plugin->name()) +
                           " failed to initialise: " + done.error().message);
    }
    if (core->exit_requested) break;  // e.g. handed over to the running instance
  }
  return app;
}

Result<int> Builder::run(Context context) {
  auto app = build(std::move(context));
  if (!app) return app.error();
  return app->run();
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.emplace_back(all, start, i - start);
      start = i + 1;
    }
  }
  if (start < all.size()) args.emplace_back(all, start);
  return args;
}

}  // namespace kestrilo::shell
