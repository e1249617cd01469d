// AppHandle and Window: what commands, plugins and hooks reach the application through.
#include <cstdio>

#include "app_core.hpp"
#include "kestrilo/platform/known_folders.hpp"
#include "kestrilo/platform/process.hpp"

namespace kestrilo::shell {

// ---- Window ---------------------------------------------------------------------------------

Window::Window(std::shared_ptr<AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}
// Each call goes straight to the backend with this window's label. Window keeps only the label and
// a shared core, so it can outlive the backend's window and get the backend's error.
Result<void> Window::show() const { return core_->backend->show(label_); }
Result<void> Window::unminimize() const { return core_->backend->unminimize(label_); }
Result<void> Window::set_focus() const { return core_->backend->set_focus(label_); }
Result<WindowState> Window::state() const { return core_->backend->window_state(label_); }
// The label plays no part here: the event is posted with no target, exactly like AppHandle::emit.
Result<void> Window::emit(std::string_view event, Json payload) const {
  return AppHandle(core_).emit(event, std::move(payload));
}

// ---- AppHandle ------------------------------------------------------------------------------

Result<void> AppHandle::emit(std::string_view event, Json payload) const {
  // Only an empty name is refused. Any other name returns success before delivery runs on the main
  // thread, so delivery is never reported to the caller.
  if (event.empty()) return Error::invalid_argument("an event needs a name");
  // The task holds a weak reference: if the core is gone when the main thread runs it, the event
  // is dropped instead of keeping the core alive.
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
    // The pointer refers to the task's own copy of the label, which lives for the whole call.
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
// A new resolver is built on each call from the configured identifier.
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

// The program's file as this process found it at start. An update replaces that file while the
// program runs, and /proc/self/exe then names the old, deleted one: a restart starts the path.
const std::string& program_file() {
  // A function-local static, so the path is computed once, on first call, and safely even if
  // threads race. When the executable path cannot be found, the text /proc/self/exe is kept
  // instead.
  static const std::string path = [] {
    auto file = platform::executable_path();
    return file ? file->string() : std::string("/proc/self/exe");
  }();
  return path;
}

Result<void> AppHandle::restart() const {
  // Plugins get on_exit first, then all output streams are flushed, so buffered output is written
  // before the process is replaced.
  for (const auto& plugin : core_->plugins) plugin->on_exit(*this);
  std::fflush(nullptr);
  const Error failed = platform::replace_process(program_file(), core_->arguments);
  // Reaching this line means the replacement returned, which is always reported as a failure
  // carrying its message.
  return Error::failed("cannot start the program again: " + failed.message);
}

void* AppHandle::find_state(std::type_index type) const {
  auto it = core_->states.find(type);
  // A type with no stored state gives nullptr. The pointer is type-erased and the caller casts it.
  return it == core_->states.end() ? nullptr : it->second.get();
}

}  // namespace kestrilo::shell
