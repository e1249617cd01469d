/*
 * Implements WindowBackend with GTK and WebKitGTK. open initialises GTK, and run sets the host,
 * queues an idle callback that calls on_ready and starts serving posted tasks, then runs gtk_main
 * until quit. Windows are WebWindow objects keyed by label, all sharing one WebKitWebContext that
 * answers the local scheme by asking the host for assets. post may come from any thread, and its
 * tasks pass through a shared Posts state that moves from early to serving to ended. A destroyed
 * window is dropped from the map and freed on the next idle turn, and the last one closing quits
 * the loop.
 */
#include "gtk_backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dialogs.hpp"
#include "gobject_ptr.hpp"
#include "kestrilo/build_settings/build_settings.hpp"
#include "kestrilo/shell/bridge_protocol.hpp"
#include "origin.hpp"
#include "web_window.hpp"

namespace kestrilo::shell::gtk {
namespace {

// Used only when no program name is set yet, and set before GTK initialises.
constexpr const char* kProgramName = "kestrilo";

// Why the window cannot be shown, naming the display that was tried.
std::string display_failure() {
  // Lists each display variable that is set: with only DISPLAY=:0 the message reads "cannot open
  // the display (DISPLAY=:0): …".
  std::string tried;
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = g_getenv(name);
    if (value == nullptr || *value == '\0') continue;
    tried += (tried.empty() ? "" : ", ") + std::string(name) + "=" + value;
  }
  if (tried.empty()) tried = "neither DISPLAY nor WAYLAND_DISPLAY is set";
  return "cannot open the display (" + tried +
         "): the window needs a running X server or Wayland compositor";
}

// "1.4.0" -> {1, 4, 0}; parts that are missing or not numbers read as 0.
void parse_version(std::string_view text, guint64 (&parts)[3]) {
  // Each part reads a run of digits, then skips one dot. 1.4.0-beta gives {1, 4, 0}. For 2.x, the
  // x stops every later part, so the result is {2, 0, 0}.
  for (guint64& part : parts) {
    part = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      part = part * 10 + static_cast<guint64>(text.front() - '0');
      text.remove_prefix(1);
    }
    if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  }
}

class GtkBackend final : public WindowBackend {
 public:
  explicit GtkBackend(const BackendOptions& options) : options_(options) {}
  // Frees the windows and idle sources even if run never ran or returned early.
  ~GtkBackend() override { close_all(); }

  std::string_view name() const override { return "gtk"; }

  Result<void> open() override {
    // A second open does nothing. gtk_init_check fails when no display can be opened.
    if (opened_) return {};
    if (g_get_prgname() == nullptr) g_set_prgname(kProgramName);
    if (!gtk_init_check(nullptr, nullptr)) return Error::failed(display_failure());
    opened_ = true;
    return {};
  }

  Result<int> run(BackendHost& host) override {
    // run opens the backend itself if open has not been called.
    if (auto opened = open(); !opened) return opened.error();
    // The application name is set once per process, even if run is called again.
    static std::once_flag named;
    std::call_once(
        named, [] { g_set_application_name(std::string(build_settings::product_name).c_str()); });
    host_ = &host;
    // on_ready runs on the first idle turn, once gtk_main is running. The source id is kept so
    // close_all can remove it if the loop never reached it.
    ready_source_ = g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<GtkBackend*>(data);
          self->ready_source_ = 0;
          // A quit that came before this turn skips on_ready; the early posts are then dropped
          // when the loop ends.
          if (self->quit_requested_) return G_SOURCE_REMOVE;
          Result<void> ready = self->host_->on_ready();
          // The error is kept, and run returns it instead of the exit code.
          if (!ready) {
            self->ready_error_ = ready.error();
            self->quit(1);
          }
          // What was posted before the loop was ready runs now, in its order, before anything
          // posted later.
          self->start_serving_posts();
          return G_SOURCE_REMOVE;
        },
        this);
    // A quit before run skips the loop entirely.
    if (!quit_requested_) gtk_main();
    {
      // From here on, new posts are dropped and queued idle tasks skip their work.
      std::lock_guard lock(posts_->mutex);
      posts_->phase = PostPhase::ended;
      posts_->early.clear();
    }
    close_all();
    host_ = nullptr;
    if (ready_error_) return *ready_error_;
    return exit_code_;
  }

  // Guarded by the shared mutex, so it can be called from threads other than the loop's.
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(posts_->mutex);
      switch (posts_->phase) {
        case PostPhase::early:
          // The loop does not run yet (plugins still initialise): kept until it is ready.
          posts_->early.push_back(std::move(task));
          return;
        case PostPhase::ended:
          return;
        case PostPhase::serving:
          break;
      }
    }
    add_posted(posts_, std::move(task));
  }

  void quit(int exit_code) override {
    // Only the first quit counts; later exit codes are ignored. Outside the loop, only the flag is
    // set, and run then skips gtk_main.
    if (quit_requested_) return;
    quit_requested_ = true;
    exit_code_ = exit_code;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  Result<void> create_window(const WindowConfig& config) override {
    // A destroyed window has already left the map, so its label can be used again.
    if (windows_.count(config.label) != 0) {
      return Error::failed("a window labelled " + config.label + " already exists");
    }
    if (config.dark_theme) {
      // The preference is process-wide and applies to every window, and nothing here turns it back
      // off.
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    }
    // Only the first window's data folder is used; later ones share that context.
    WebKitWebContext* context = web_context(config.data_dir);
    const std::string label = config.label;
    WebWindow::Hooks hooks;
    // The hooks capture the label by value and check host_, since they may fire when run is not
    // active.
    hooks.on_message = [this, label](std::string_view origin, std::string_view raw) {
      if (host_) host_->on_page_message(label, origin, raw);
    };
    hooks.on_page_loaded = [this, label] {
      if (host_) host_->on_page_loaded(label);
    };
    hooks.on_destroyed = [this, label] { window_destroyed(label); };
    hooks.on_box = [this, label](const MessageDialogOptions& options,
                                 std::function<void(bool)> done) {
      message_dialog(label, options, std::move(done));
    };
    auto window = WebWindow::create(config, context, options_.automation, std::move(hooks));
    if (!window) return window.error();
    // Stored only after the window was created successfully.
    windows_.emplace(label, std::move(*window));
    return {};
  }

  bool has_window(std::string_view label) const override { return find(label) != nullptr; }

  Result<WindowState> window_state(std::string_view label) const override {
    const WebWindow* window = find(label);
    if (!window) return missing(label);
    return window->state();
  }

  Result<void> close_window(std::string_view label) override {
    // Unknown and destroyed labels both give not_found.
    return with_window(label, [](WebWindow& w) { w.close(); });
  }
  Result<void> show(std::string_view label) override {
    return with_window(label, [](WebWindow& w) { w.show(); });
  }
  Result<void> unminimize(std::string_view label) override {
    return with_window(label, [](WebWindow& w) { w.unminimize(); });
  }
  Result<void> set_focus(std::string_view label) override {
    return with_window(label, [](WebWindow& w) { w.focus(); });
  }
  Result<void> toggle_devtools(std::string_view label) override {
    WebWindow* window = find(label);
    if (!window) return missing(label);
    return window->toggle_devtools();
  }

  void deliver(std::string_view label, std::string_view message) override {
    // Messages and scripts for a missing window are dropped without an error.
    if (WebWindow* window = find(label)) window->deliver(message);
  }
  void evaluate_script(std::string_view label, std::string_view script) override {
    if (WebWindow* window = find(label)) window->evaluate(script);
  }

  void save_dialog(std::string_view label, const SaveDialogOptions& options,
                   std::function<void(std::optional<std::string>)> done) override {
    WebWindow* window = find(label);
    // Without a live window, the dialog has no parent.
    show_save_dialog(window ? window->window() : nullptr, options, std::move(done));
  }

  void message_dialog(std::string_view label, const MessageDialogOptions& options,
                      std::function<void(bool)> done) override {
    WebWindow* window = find(label);
    show_message_dialog(window ? window->window() : nullptr, options, std::move(done));
  }

  Result<void> open_url(std::string_view url) override {
    const std::string text(url);
    // With no default display the context stays empty, and a null launch context is passed.
    ObjectPtr<GdkAppLaunchContext> launch;
    if (GdkDisplay* display = gdk_display_get_default()) {
      launch = adopt_object(gdk_display_get_app_launch_context(display));
    }
    ErrorSlot error;
    if (!g_app_info_launch_default_for_uri(text.c_str(), G_APP_LAUNCH_CONTEXT(launch.get()),
                                           error.out())) {
      return Error::failed("Failed to open " + text + ": " + error.message());
    }
    return {};
  }

 private:
  // Posted tasks: kept before the loop is ready, run on it while it serves, dropped after.
  enum class PostPhase { early, serving, ended };
  // Shared by the backend and every queued task through shared_ptr, so a task that runs after the
  // backend is gone still finds valid state.
  struct Posts {
    std::mutex mutex;
    PostPhase phase = PostPhase::early;
    std::vector<std::function<void()>> early;
  };

  // The shared state, not the backend, is what a late task looks at: the backend may be gone.
  static void add_posted(const std::shared_ptr<Posts>& posts, std::function<void()> task) {
    struct Posted {
      std::shared_ptr<Posts> posts;
      std::function<void()> task;
    };
    // Each task gets its own idle source at default priority; sources of equal priority run in the
    // order they were added.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* posted = static_cast<Posted*>(data);
          bool serving;
          {
            std::lock_guard lock(posted->posts->mutex);
            serving = posted->posts->phase == PostPhase::serving;
          }
          // The Posted is freed by the destroy notify whether the task ran or not.
          if (serving) posted->task();
          return G_SOURCE_REMOVE;
        },
        new Posted{posts, std::move(task)},
        +[](gpointer data) { delete static_cast<Posted*>(data); });
  }

  void start_serving_posts() {
    std::vector<std::function<void()>> early;
    {
      std::lock_guard lock(posts_->mutex);
      // Only the first call moves the phase on; later calls return at once.
      if (posts_->phase != PostPhase::early) return;
      early.swap(posts_->early);
      posts_->phase = PostPhase::serving;
      // Queued while the lock is held: a task posted meanwhile from another thread comes after
      // these.
      for (auto& task : early) add_posted(posts_, std::move(task));
    }
  }

  WebWindow* find(std::string_view label) const {
    const auto it = windows_.find(label);
    // A destroyed window still in the map counts as absent.
    return it == windows_.end() || it->second->destroyed() ? nullptr : it->second.get();
  }

  static Error missing(std::string_view label) {
    return Error::not_found("window " + std::string(label) + " not found");
  }

  template <class F>
  Result<void> with_window(std::string_view label, F&& action) {
    WebWindow* window = find(label);
    if (!window) return missing(label);
    action(*window);
    return {};
  }

  // One web context for every window: its data folder keeps local storage between runs, and it
  // serves the local origin.
  WebKitWebContext* web_context(const std::string& data_dir) {
    // The first caller's data folder wins; for example, /x keeps its cache in /x/cache.
    if (context_) return context_.get();
    if (data_dir.empty()) {
      context_ = adopt_object(webkit_web_context_new());
    } else {
      const std::string cache = data_dir + "/cache";
      const ObjectPtr<WebKitWebsiteDataManager> data = adopt_object(webkit_website_data_manager_new(
          "base-data-directory", data_dir.c_str(), "base-cache-directory", cache.c_str(), nullptr));
      context_ = adopt_object(webkit_web_context_new_with_website_data_manager(data.get()));
    }
    WebKitWebContext* context = context_.get();
    const std::string scheme(kLocalScheme);
    // The handler gets the backend as its data with no destroy notify; the context is owned by
    // context_, a field of the backend.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_local_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // Not registered as a local scheme: WebKit then refuses the page's fetches and module
    // loads of its own origin, as it does for file: pages.
    if (options_.automation) {
      // Automation is allowed only when the backend options ask for it.
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    return context;
  }

  static void on_local_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Refused with NOT_FOUND when no host is running, when there is no address, or when the origin
    // is not the local one.
    if (!self->host_ || !uri || origin_of(uri) != kLocalOrigin) {
      ErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not served here",
                                 uri ? uri : "(no address)"));
      webkit_uri_scheme_request_finish_error(request, error.get());
      return;
    }
    // The asset stays on the heap because GBytes borrows its body without copying. The free
    // function deletes it once the stream and response have released the bytes, after this handler
    // has returned.
    auto* answer = new AssetResponse(self->host_->on_asset_request(raw_path_of(uri)));
    const BytesPtr bytes = BytesPtr::adopt(g_bytes_new_with_free_func(
        answer->body.data(), answer->body.size(),
        +[](gpointer p) { delete static_cast<AssetResponse*>(p); }, answer));
    const ObjectPtr<GInputStream> stream =
        adopt_object(g_memory_input_stream_new_from_bytes(bytes.get()));
    const ObjectPtr<WebKitURISchemeResponse> response = adopt_object(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer->body.size())));
    // The status is set without a reason phrase.
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer->status),
                                          nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer->mime_type.c_str());
    // The page's fetches read the type from the headers; no content-security policy is added.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", answer->mime_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(build_settings::product_name).c_str());
    guint64 version[3];
    parse_version(build_settings::version, version);
    webkit_application_info_set_version(info, version[0], version[1], version[2]);
    webkit_automation_session_set_application_info(session, info);
    // Our reference is dropped once the session has been given the info.
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
  }

  // The driver asks for a browsing context: it gets the existing view of window "main", which
  // was made under automation control.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    // Falls back to the first window in label order. Whichever is chosen, a destroyed window gives
    // no view.
    WebWindow* window = self->find("main");
    if (!window && !self->windows_.empty()) window = self->windows_.begin()->second.get();
    return window && !window->destroyed() ? window->view() : nullptr;
  }

  void window_destroyed(const std::string& label) {
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Freed on the next turn of the loop: the window's own signal handler is still running.
    closed_.push_back(std::move(it->second));
    windows_.erase(it);
    // One idle source frees every window destroyed before it runs.
    if (cleanup_source_ == 0) {
      cleanup_source_ = g_idle_add(
          +[](gpointer data) -> gboolean {
            auto* self = static_cast<GtkBackend*>(data);
            self->cleanup_source_ = 0;
            self->closed_.clear();
            return G_SOURCE_REMOVE;
          },
          this);
    }
    // The host learns of the close after the erase, so has_window already reports false.
    if (host_) host_->on_window_closed(label);
    // The last window gone ends the application.
    if (windows_.empty() && host_ != nullptr) quit(exit_code_);
  }

  void close_all() {
    // Pending idle sources are removed so that none of them runs with a pointer to a backend that
    // is gone.
    for (guint* source : {&ready_source_, &cleanup_source_}) {
      if (*source != 0) g_source_remove(*source);
      *source = 0;
    }
    // windows_ is emptied before the windows are freed, so an on_destroyed hook fired meanwhile
    // finds no label and returns without notifying the host or quitting.
    auto windows = std::move(windows_);
    windows_.clear();
    windows.clear();
    closed_.clear();
  }

  BackendOptions options_;
  bool opened_ = false;
  // Set only while run is active; the hooks and the scheme handler check it.
  BackendHost* host_ = nullptr;
  std::shared_ptr<Posts> posts_ = std::make_shared<Posts>();
  guint ready_source_ = 0;
  guint cleanup_source_ = 0;
  bool quit_requested_ = false;
  int exit_code_ = 0;
  std::optional<Error> ready_error_;
  ObjectPtr<WebKitWebContext> context_;
  // std::less<> lets string_view labels be looked up without building a string.
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
  std::vector<std::unique_ptr<WebWindow>> closed_;
};

}  // namespace

// Returns a backend that is not yet open; open or run initialises GTK later.
std::unique_ptr<WindowBackend> make_backend(const BackendOptions& options) {
  return std::make_unique<GtkBackend>(options);
}

}  // namespace kestrilo::shell::gtk

namespace kestrilo::shell {

std::unique_ptr<WindowBackend> make_gtk_backend(const BackendOptions& options) {
  return gtk::make_backend(options);
}

}  // namespace kestrilo::shell
