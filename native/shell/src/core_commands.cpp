// The shell's own command sets (app, event, window, webview, path): what the page may call
// without a plugin. Commands of these sets that nothing implements answer "not supported".
#include <filesystem>

#include "app_core.hpp"

namespace kestrilo::shell {
namespace {

constexpr std::string_view kShellVersion = "1.0.0";

Json window_json(const WindowState& s, std::string_view command) {
  if (command == "title") return s.title;
  if (command == "inner_size") return {{"width", s.width}, {"height", s.height}};
  if (command == "outer_size") return {{"width", s.outer_width}, {"height", s.outer_height}};
  if (command == "inner_position" || command == "outer_position") return {{"x", s.x}, {"y", s.y}};
  if (command == "scale_factor") return s.scale_factor;
  if (command == "is_visible") return s.visible;
  if (command == "is_focused") return s.focused;
  if (command == "is_minimized") return s.minimized;
  if (command == "is_maximized") return s.maximized;
  if (command == "is_fullscreen") return s.fullscreen;
  return nullptr;
}

bool handle_path(std::string_view command, CommandRequest& request) {
  namespace fs = std::filesystem;
  auto path_arg = [&]() { return read_string(request, "path"); };
  auto answer = [&](const Result<std::string>& p, auto&& f) {
    if (!p) return reject_invalid_argument(request, p.error());
    request.responder.resolve(f(fs::path(*p)));
  };
  if (command == "basename") {
    answer(path_arg(), [](const fs::path& p) { return p.filename().string(); });
  } else if (command == "dirname") {
    answer(path_arg(), [](const fs::path& p) { return p.parent_path().string(); });
  } else if (command == "extname") {
    answer(path_arg(), [](const fs::path& p) {
      auto ext = p.extension().string();
      return ext.empty() ? ext : ext.substr(1);
    });
  } else if (command == "is_absolute") {
    answer(path_arg(), [](const fs::path& p) { return p.is_absolute(); });
  } else if (command == "normalize") {
    answer(path_arg(), [](const fs::path& p) { return p.lexically_normal().string(); });
  } else if (command == "join") {
    auto parts = read_string_list(request, "paths");
    if (!parts) return reject_invalid_argument(request, parts.error()), true;
    fs::path joined;
    for (const auto& part : *parts) joined /= part;
    request.responder.resolve(joined.lexically_normal().string());
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool AppCore::handle_core(std::string_view plugin, std::string_view command,
                          CommandRequest& request) {
  if (plugin == "event") {
    if (command == "listen" || command == "unlisten") {
      auto event = read_string(request, "event");
      if (!event) return reject_invalid_argument(request, event.error()), true;
      auto listener = request.args.find("listener");
      if (listener == request.args.end() || !listener->is_number_unsigned()) {
        request.responder.reject("invalid argument `listener` of command `" + request.name +
                                 "`: expected a non-negative integer");
        return true;
      }
      const auto id = listener->get<std::uint64_t>();
      std::erase_if(listeners, [&](const Listener& l) {
        return l.window == request.window && l.event == *event && l.id == id;
      });
      if (command == "listen") {
        listeners.push_back({request.window, *event, id});
        request.responder.resolve(id);
      } else {
        request.responder.resolve(nullptr);
      }
      return true;
    }
    if (command == "emit" || command == "emit_to") {
      auto event = read_string(request, "event");
      if (!event) return reject_invalid_argument(request, event.error()), true;
      Json payload = request.args.value("payload", Json());
      AppHandle handle(shared_from_this());
      Result<void> sent;
      if (command == "emit") {
        sent = handle.emit(*event, std::move(payload));
      } else {
        auto target = read_string(request, "target");
        if (!target) return reject_invalid_argument(request, target.error()), true;
        sent = handle.emit_to(*target, *event, std::move(payload));
      }
      if (sent) {
        request.responder.resolve(nullptr);
      } else {
        request.responder.reject(sent.error().message);
      }
      return true;
    }
    return false;
  }
  if (plugin == "app") {
    if (command == "version") return request.responder.resolve(context.package.version), true;
    if (command == "name") return request.responder.resolve(context.package.product_name), true;
    if (command == "identifier") return request.responder.resolve(context.config.identifier), true;
    if (command == "shell_version") return request.responder.resolve(kShellVersion), true;
    if (command == "supports_multiple_windows") return request.responder.resolve(true), true;
    return false;
  }
  if (plugin == "window") {
    if (command == "get_all_windows") {
      Json labels = Json::array();
      for (const auto& w : context.config.windows) {
        if (backend->has_window(w.label)) labels.push_back(w.label);
      }
      request.responder.resolve(std::move(labels));
      return true;
    }
    const WindowConfig* config = nullptr;
    for (const auto& w : context.config.windows) {
      if (w.label == request.window) config = &w;
    }
    if (config != nullptr) {
      if (command == "is_resizable") return request.responder.resolve(config->resizable), true;
      if (command == "is_maximizable") return request.responder.resolve(config->maximizable), true;
      if (command == "is_minimizable") return request.responder.resolve(config->minimizable), true;
      if (command == "is_closable") return request.responder.resolve(config->closable), true;
      if (command == "is_decorated") return request.responder.resolve(config->decorations), true;
      if (command == "theme") {
        return request.responder.resolve(config->dark_theme ? Json("dark") : Json()), true;
      }
    }
    auto state = backend->window_state(request.window);
    if (!state) return request.responder.reject(state.error().message), true;
    Json value = window_json(*state, command);
    if (value.is_null()) return false;
    request.responder.resolve(std::move(value));
    return true;
  }
  if (plugin == "webview") {
    if (command == "internal_toggle_devtools") {
      if (auto done = backend->toggle_devtools(request.window); !done) {
        request.responder.reject(done.error().message);
      } else {
        request.responder.resolve(nullptr);
      }
      return true;
    }
    if (command == "get_all_webviews") {
      Json labels = Json::array();
      for (const auto& w : context.config.windows) {
        if (backend->has_window(w.label)) labels.push_back(w.label);
      }
      request.responder.resolve(std::move(labels));
      return true;
    }
    return false;
  }
  if (plugin == "path") return handle_path(command, request);
  return false;
}

}  // namespace kestrilo::shell
