// The shell's own command sets (event, app, window, webview, path): what the page may call
// without a plugin. A granted command of these sets that no table holds answers "not
// supported".
#include <filesystem>

#include "app_core.hpp"

namespace kestrilo::shell {
namespace {

// The text that app.shell_version answers.
constexpr std::string_view kShellVersion = "1.0.0";

using arg::Any;
using arg::Text;
using arg::TextList;
using arg::Unsigned;

namespace fs = std::filesystem;

CommandTable path_commands() {
  CommandTable table;
  // A path ending in a slash has an empty filename, so "/a/b/" answers "".
  table.add("basename", with(Text{"path"}),
            [](CommandRequest&, const std::string& p) { return fs::path(p).filename().string(); });
  table.add("dirname", with(Text{"path"}), [](CommandRequest&, const std::string& p) {
    return fs::path(p).parent_path().string();
  });
  table.add("extname", with(Text{"path"}), [](CommandRequest&, const std::string& p) {
    // The extension includes its dot, which is stripped: "a.tar.gz" gives "gz", and "Makefile" or
    // ".bashrc" give "".
    auto ext = fs::path(p).extension().string();
    return ext.empty() ? ext : ext.substr(1);
  });
  table.add("is_absolute", with(Text{"path"}),
            [](CommandRequest&, const std::string& p) { return fs::path(p).is_absolute(); });
  table.add("normalize", with(Text{"path"}), [](CommandRequest&, const std::string& p) {
    return fs::path(p).lexically_normal().string();
  });
  table.add("join", with(TextList{"paths"}),
            [](CommandRequest&, const std::vector<std::string>& parts) {
              fs::path joined;
              // An absolute part replaces everything joined so far. For example, ["a", "/b", "c"]
              // gives "/b/c", and an empty list gives "".
              for (const auto& part : parts) joined /= part;
              return joined.lexically_normal().string();
            });
  return table;
}

// The labels of the configured windows that exist.
Json open_windows(const AppCore& core) {
  Json labels = Json::array();
  // Only configured windows are checked, in configuration order, so a window opened without a
  // configuration entry is not listed.
  for (const auto& w : core.context.config.windows) {
    if (core.backend->has_window(w.label)) labels.push_back(w.label);
  }
  return labels;
}

}  // namespace

CommandTable AppCore::event_commands() {
  CommandTable table;
  // A listener is registered once per window, event and number.
  auto listen = [this](CommandRequest& request, const std::string& event, std::uint64_t id,
                       bool add) {
    // Removing before adding makes listen idempotent: the same window, event and number twice
    // leave one entry. Unlisten of an unknown entry does nothing and answers null.
    std::erase_if(listeners, [&](const Listener& l) {
      return l.window == request.window && l.event == event && l.id == id;
    });
    if (!add) return Json(nullptr);
    listeners.push_back({request.window, event, id});
    return Json(id);
  };
  table.add("listen", with(Text{"event"}, Unsigned{"listener"}),
            [listen](CommandRequest& request, const std::string& event, std::uint64_t id) {
              return listen(request, event, id, true);
            });
  table.add("unlisten", with(Text{"event"}, Unsigned{"listener"}),
            [listen](CommandRequest& request, const std::string& event, std::uint64_t id) {
              return listen(request, event, id, false);
            });
  table.add("emit", with(Text{"event"}, Any{"payload"}),
            [](CommandRequest& request, const std::string& event, Json payload) {
              // The answer is emit's own result: an empty name fails, and anything else succeeds
              // before delivery.
              return request.app.emit(event, std::move(payload));
            });
  table.add("emit_to", with(Text{"event"}, Any{"payload"}, Text{"target"}),
            [](CommandRequest& request, const std::string& event, Json payload,
               const std::string& target) {
              // The page sends event, payload, target, but emit_to takes the target first.
              return request.app.emit_to(target, event, std::move(payload));
            });
  return table;
}

CommandTable AppCore::app_commands() {
  CommandTable table;
  // These read the context at call time, not when the table is built.
  table.add("version", [this](CommandRequest&) { return context.package.version; });
  table.add("name", [this](CommandRequest&) { return context.package.product_name; });
  table.add("identifier", [this](CommandRequest&) { return context.config.identifier; });
  table.add("shell_version", [](CommandRequest&) { return kShellVersion; });
  table.add("supports_multiple_windows", [](CommandRequest&) { return true; });
  return table;
}

CommandTable AppCore::window_commands() {
  CommandTable table;
  table.add("get_all_windows", [this](CommandRequest&) { return open_windows(*this); });
  // What the calling window's configuration says; a window without one has no answer.
  auto configured = [this](auto read) {
    return [this, read](CommandRequest& request) -> Result<Json> {
      for (const auto& w : context.config.windows) {
        if (w.label == request.window) return read(w);
      }
      // A window with no configuration entry is asked of the backend only to tell a missing window
      // (the backend's error) from an existing one (not supported).
      auto state = backend->window_state(request.window);
      if (!state) return state.error();
      return Error::not_supported(not_supported_text(request.name));
    };
  };
  table.add("is_resizable", configured([](const WindowConfig& w) { return Json(w.resizable); }));
  table.add("is_maximizable",
            configured([](const WindowConfig& w) { return Json(w.maximizable); }));
  table.add("is_minimizable",
            configured([](const WindowConfig& w) { return Json(w.minimizable); }));
  table.add("is_closable", configured([](const WindowConfig& w) { return Json(w.closable); }));
  table.add("is_decorated", configured([](const WindowConfig& w) { return Json(w.decorations); }));
  table.add("theme",
            configured([](const WindowConfig& w) { return w.dark_theme ? Json("dark") : Json(); }));
  // What the backend says of the calling window now.
  auto current = [this](auto read) {
    return [this, read](CommandRequest& request) -> Result<Json> {
      auto state = backend->window_state(request.window);
      if (!state) return state.error();
      return Json(read(*state));
    };
  };
  table.add("title", current([](const WindowState& s) { return Json(s.title); }));
  table.add("inner_size", current([](const WindowState& s) {
              return Json{{"width", s.width}, {"height", s.height}};
            }));
  table.add("outer_size", current([](const WindowState& s) {
              return Json{{"width", s.outer_width}, {"height", s.outer_height}};
            }));
  // Both names answer the same x and y from the window state.
  for (const char* position : {"inner_position", "outer_position"}) {
    table.add(position, current([](const WindowState& s) { return Json{{"x", s.x}, {"y", s.y}}; }));
  }
  table.add("scale_factor", current([](const WindowState& s) { return Json(s.scale_factor); }));
  table.add("is_visible", current([](const WindowState& s) { return Json(s.visible); }));
  table.add("is_focused", current([](const WindowState& s) { return Json(s.focused); }));
  table.add("is_minimized", current([](const WindowState& s) { return Json(s.minimized); }));
  table.add("is_maximized", current([](const WindowState& s) { return Json(s.maximized); }));
  table.add("is_fullscreen", current([](const WindowState& s) { return Json(s.fullscreen); }));
  return table;
}

CommandTable AppCore::webview_commands() {
  CommandTable table;
  table.add("internal_toggle_devtools",
            [this](CommandRequest& request) { return backend->toggle_devtools(request.window); });
  table.add("get_all_webviews", [this](CommandRequest&) { return open_windows(*this); });
  return table;
}

// Each call builds new tables whose handlers capture this, so the tables must not be used after
// this AppCore is gone.
std::map<std::string, CommandTable, std::less<>> AppCore::core_command_sets() {
  std::map<std::string, CommandTable, std::less<>> sets;
  sets.emplace("event", event_commands());
  sets.emplace("app", app_commands());
  sets.emplace("window", window_commands());
  sets.emplace("webview", webview_commands());
  sets.emplace("path", path_commands());
  return sets;
}

}  // namespace kestrilo::shell
