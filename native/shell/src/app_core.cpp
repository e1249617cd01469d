// The application's shared internals: the bridge between the backend and the application.
#include "app_core.hpp"

#include <cstdio>

#include "kestrilo/shell/page_scripts.hpp"

namespace kestrilo::shell {
namespace {

// Delivers `text` to the page of `window` from the main loop, while the application lives.
// Delivers `text` to the window's page on the main loop, unless the window has loaded another
// document since `page`: a reply meant for a page that is gone reaches nobody.
void post_to_page(const std::weak_ptr<AppCore>& weak, std::string window, std::uint64_t page,
                  std::string text) {
  // Bails out before posting when the application is already gone.
  auto core = weak.lock();
  if (!core) return;
  // The closure holds only a weak reference, so a queued reply does not keep the core alive. The
  // page is compared on the main loop at delivery time: a call made on page 1 whose window reloads
  // to page 2 before the reply gets no answer.
  core->backend->post([weak, window = std::move(window), page, text = std::move(text)] {
    auto c = weak.lock();
    if (c && c->page_of(window) == page) c->backend->deliver(window, text);
  });
}

}  // namespace

std::string AppCore::start_url() const {
  // Development builds load the configured development URL instead of the embedded index page.
  if (context.config.dev_build) return context.config.dev_url;
  return std::string(kLocalOrigin) + "/index.html";
}

void AppCore::request_exit(int code) {
  // Before the loop runs, the request is only recorded, and run() returns the code; once the loop
  // is running, the backend is asked to quit.
  exit_code = code;
  exit_requested = true;
  if (loop_running) backend->quit(code);
}

Result<void> AppCore::on_ready() {
  // Set first, so that exit requests made by plugins or the setup hook below actually stop the
  // loop.
  loop_running = true;
  AppHandle handle(shared_from_this());
  std::vector<std::string> scripts;
  // The bridge script comes first, then each plugin's script in order; every window gets the same
  // list.
  if (auto bridge = page_script("bridge"); !bridge.empty()) scripts.emplace_back(bridge);
  for (const auto& plugin : plugins) {
    if (auto script = plugin->page_script(); !script.empty()) scripts.push_back(std::move(script));
  }
  std::string data_dir;
  // When no application data folder is known, the data folder stays empty and each window falls
  // back to its own setting.
  if (auto dir = handle.path().app_data_dir()) data_dir = (*dir / "webview").string();
  // Each config is copied, so the defaults filled in here never change context.config.
  for (WindowConfig config : context.config.windows) {
    if (config.url.empty()) config.url = start_url();
    config.init_scripts = scripts;
    if (!config.icon) config.icon = context.default_icon;
    if (config.data_dir.empty()) config.data_dir = data_dir;
    // The first window that fails stops the rest, and the plugins' on_ready hooks and the setup
    // hook are skipped.
    if (auto created = backend->create_window(config); !created) {
      return Error::failed("cannot create window " + config.label + ": " + created.error().message);
    }
  }
  for (const auto& plugin : plugins) plugin->on_ready(handle);
  if (setup_hook) {
    // Moved out and cleared, so the hook runs at most once even if on_ready is called again.
    SetupHook hook = std::move(setup_hook);
    setup_hook = nullptr;
    // `app` is set only while App::run is in progress.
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
    // A call that cannot be read is answered all the same, with its rejection, when its id
    // can be found.
    if (auto id = call_id_of(raw)) {
      post_to_page(
          weak_from_this(), std::string(label), page_of(label),
          reply_message(*id, false, "the call cannot be read: " + message.error().message));
      return;
    }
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
  // The `true` above is overwritten: only object arguments count as a JSON body.
  request.body_is_json = request.args.is_object();
  std::weak_ptr<AppCore> weak = weak_from_this();
  const std::uint64_t id = message->id;
  // The page is taken at call time, so a reply to a window that reloads meanwhile is dropped by
  // post_to_page.
  const std::uint64_t page = page_of(label);
  std::string window(label);
  request.responder = Responder([weak, id, window, page](bool ok, Json value) {
    post_to_page(weak, window, page, reply_message(id, ok, value));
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
    // Plugin command names must first be admitted by the authority for this window and origin. An
    // unknown plugin, or a command its table does not take, is rejected as not supported.
    if (split_plugin_command(request.name, parts)) {
      if (auto admitted = context.authority.admit(request.name, {request.window, request.origin});
          !admitted) {
        request.responder.reject(admitted.error().message);
        return;
      }
      auto set = command_sets.find(parts.plugin);
      if (set == command_sets.end() || !set->second.dispatch(parts.command, request)) {
        request.responder.reject(not_supported_text(request.name));
      }
      return;
    }
    // A prefixed name that does not split into plugin and command never reaches the application's
    // handler.
    if (request.name.starts_with(kPluginPrefix)) {
      request.responder.reject(command_not_found_text(request.name));
      return;
    }
    // The name is copied before the handler gets the request, so the rejection text does not
    // depend on what the handler leaves in it.
    const std::string name = request.name;
    if (!invoke_handler || !invoke_handler(request)) {
      request.responder.reject(command_not_found_text(name));
    }
  } catch (const std::exception& e) {
    // Any std::exception from admission, a plugin table or the handler becomes a rejection instead
    // of leaving the page's call unanswered.
    request.responder.reject(std::string(request.name) + " failed: " + e.what());
  }
}

void AppCore::deliver_event(const std::string* target, const std::string& event,
                            const Json& payload) {
  // A null target sends to every window. Each matching listener gets a message carrying its own
  // id.
  for (const auto& listener : listeners) {
    if (listener.event != event) continue;
    if (target != nullptr && listener.window != *target) continue;
    backend->deliver(listener.window, event_message(event, listener.id, payload));
  }
}

AssetResponse AppCore::on_asset_request(std::string_view path) {
  // Without embedded files, every asset request gets 404.
  if (context.assets == nullptr) return {404, "text/plain", "no embedded files"};
  return serve_asset(*context.assets, path);
}

std::uint64_t AppCore::page_of(std::string_view window) const {
  const auto it = page_loads.find(window);
  // A window that never loaded a page is on page 0; its first load makes it 1.
  return it == page_loads.end() ? 0 : it->second;
}

void AppCore::on_page_loaded(std::string_view label) {
  // A new document drops the window's listeners and advances its page counter, which cuts off
  // replies still pending for the old page.
  std::erase_if(listeners, [&](const Listener& l) { return l.window == label; });
  const auto it = page_loads.find(label);
  if (it == page_loads.end()) {
    page_loads.emplace(std::string(label), 1);
  } else {
    ++it->second;
  }
}

void AppCore::on_window_closed(std::string_view label) {
  std::erase_if(listeners, [&](const Listener& l) { return l.window == label; });
  // The last window closed ends the application.
  bool any = false;
  // Only configured windows are counted. With windows "main" and "settings", closing "settings"
  // while "main" is open changes nothing; closing the last one requests exit with code 0.
  for (const auto& config : context.config.windows) {
    if (config.label != label && backend->has_window(config.label)) any = true;
  }
  if (!any) request_exit(0);
}

}  // namespace kestrilo::shell
