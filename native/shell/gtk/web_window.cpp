#include "web_window.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "origin.hpp"

// Last: the X11 headers define macros (None, Status, Bool) that clash with other headers.
#include <gdk/gdkx.h>

namespace kestrilo::shell::gtk {
namespace {

// The page's channel to the native side. Its message handler lives in a script world of ours
// alone: no script of a page runs there, in any frame, so no page or frame can post on it. The
// one script that does, the relay below, is injected into the top frame only; the page's bridge
// hands it each message as a DOM event of the top document. A frame of another origin cannot
// reach that document, nor the handler; the page's own bridge and scripts (and a frame of the
// page's own origin, which can script the page anyway) can.
constexpr const char* kBridgeWorld = "kestrilo-bridge";
constexpr const char* kBridgeHandler = "kestrilo";

// The relay: takes the bridge's event ("kestrilo:invoke", the message text as its detail)
// before any listener of the page sees it, posts the text and marks the event as taken, which
// tells the bridge that the channel is there.
constexpr std::string_view kBridgeRelay = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.kestrilo;
  const post = handler.postMessage.bind(handler);
  window.addEventListener('kestrilo:invoke', (event) => {
    if (event.target !== document || typeof event.detail !== 'string') return;
    event.stopImmediatePropagation();
    event.preventDefault();
    post(event.detail);
  }, true);
})();)js";

void add_script(WebKitUserContentManager* content, std::string_view source,
                const char* world = nullptr) {
  const std::string text(source);
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Appends `text` as a JavaScript string literal in double quotes.
void append_string_literal(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20) {
      out += "\\u00";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else if (byte == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line in older script parsers.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
}

// How long a page may take to unload once the user has closed its window.
constexpr guint kUnloadLimitMs = 2000;

}  // namespace

WebWindow::WebWindow(const WindowConfig& config, Hooks hooks)
    : label_(config.label),
      devtools_(config.devtools),
      maximizable_(config.maximizable),
      minimizable_(config.minimizable),
      hooks_(std::move(hooks)) {}

Result<std::unique_ptr<WebWindow>> WebWindow::create(const WindowConfig& config,
                                                     WebKitWebContext* context, bool automation,
                                                     Hooks hooks) {
  if (config.width <= 0 || config.height <= 0) {
    return Error::invalid_argument("window " + config.label + " needs a positive size");
  }
  std::unique_ptr<WebWindow> window(new WebWindow(config, std::move(hooks)));
  window->build(config, context, automation);
  return window;
}

void WebWindow::build(const WindowConfig& config, WebKitWebContext* context, bool automation) {
  automation_ = automation;
  window_ = retain_object(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* win = window();
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_default_size(win, config.width, config.height);
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = config.min_width.value_or(0);
    hints.min_height = config.min_height.value_or(0);
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, config.resizable);
  gtk_window_set_deletable(win, config.closable);
  gtk_window_set_decorated(win, config.decorations);
  gtk_window_set_focus_on_map(win, config.focus);
  gtk_window_set_accept_focus(win, TRUE);
  if (config.icon && config.icon->width > 0 &&
      config.icon->rgba.size() == std::size_t{config.icon->width} * config.icon->height * 4) {
    // The pixels have static storage: the pixbuf borrows them.
    icon_ = adopt_object(gdk_pixbuf_new_from_data(
        config.icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(config.icon->width),
        static_cast<int>(config.icon->height), static_cast<int>(config.icon->width * 4), nullptr,
        nullptr));
    gtk_window_set_icon(win, icon_.get());
  }

  content_ = adopt_object(webkit_user_content_manager_new());
  // Connected before the handler is registered, so that no message can be missed.
  const std::string signal = std::string("script-message-received::") + kBridgeHandler;
  g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(
      content_.get(), kBridgeHandler, kBridgeWorld);
  add_script(content_.get(), kBridgeRelay, kBridgeWorld);
  // The bridge comes first among them, then the plugins' scripts.
  for (const std::string& script : config.init_scripts) add_script(content_.get(), script);

  const ObjectPtr<WebKitSettings> settings = adopt_object(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), config.devtools);
  webkit_settings_set_enable_javascript(settings.get(), TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

  view_ = retain_object(
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                              content_.get(), "settings", settings.get(),
                              "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr)));
  gtk_container_add(GTK_CONTAINER(win), view_.get());

  g_signal_connect_after(window_.get(), "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(window_.get(), "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(window_.get(), "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_.get(), "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_.get(), "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_.get(), "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view_.get(), "close", G_CALLBACK(on_view_close), this);

  gtk_widget_show(view_.get());
  if (config.visible) gtk_widget_show(window_.get());
  webkit_web_view_load_uri(view(), config.url.c_str());
}

WebWindow::~WebWindow() {
  cancel_close_timer();
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
  if (view_) g_signal_handlers_disconnect_by_data(view_.get(), this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    if (!destroyed_) gtk_widget_destroy(window_.get());
  }
}

void WebWindow::on_realize(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window) return;
  // The window manager's hints (Motif hints on X11) drop the minimise and maximise actions
  // from the title bar; window managers that ignore them keep their own buttons.
  int functions = GDK_FUNC_MOVE;
  int decorations = GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU;
  if (gtk_window_get_resizable(GTK_WINDOW(widget))) {
    functions |= GDK_FUNC_RESIZE;
    decorations |= GDK_DECOR_RESIZEH;
  }
  if (gtk_window_get_deletable(GTK_WINDOW(widget))) functions |= GDK_FUNC_CLOSE;
  if (self->minimizable_) {
    functions |= GDK_FUNC_MINIMIZE;
    decorations |= GDK_DECOR_MINIMIZE;
  }
  if (self->maximizable_) {
    functions |= GDK_FUNC_MAXIMIZE;
    decorations |= GDK_DECOR_MAXIMIZE;
  }
  gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
  if (gtk_window_get_decorated(GTK_WINDOW(widget))) {
    gdk_window_set_decorations(gdk_window, static_cast<GdkWMDecoration>(decorations));
  }
}

gboolean WebWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const bool ctrl_shift = modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  if (self->devtools_ && ctrl_shift && (event->keyval == GDK_KEY_I || event->keyval == GDK_KEY_i)) {
    (void)self->toggle_devtools();
    return TRUE;
  }
  return FALSE;
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<WebWindow*>(data)->window_state_ = event->new_window_state;
  return FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->destroyed_) return;
  self->destroyed_ = true;
  self->cancel_close_timer();
  if (self->hooks_.on_destroyed) self->hooks_.on_destroyed();
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The user closes the window: the page unloads first (its beforeunload listeners write what
  // is still unsaved), then the view's "close" ends the window. A page that does not answer in
  // time does not keep the window open.
  auto* self = static_cast<WebWindow*>(data);
  if (self->close_timer_ == 0) {
    self->close_timer_ = g_timeout_add(kUnloadLimitMs, on_close_overdue, self);
    webkit_web_view_try_close(self->view());
  }
  return TRUE;
}

gboolean WebWindow::on_close_overdue(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->close_timer_ = 0;
  self->close();
  return G_SOURCE_REMOVE;
}

void WebWindow::cancel_close_timer() {
  if (close_timer_ != 0) g_source_remove(close_timer_);
  close_timer_ = 0;
}

void WebWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The bridge posts JSON text; anything else was not sent by it.
  if (!value || !jsc_value_is_string(value) || self->committed_origin_.empty()) return;
  const CharsPtr text(jsc_value_to_string(value));
  if (text && self->hooks_.on_message) self->hooks_.on_message(self->committed_origin_, text.get());
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // Committed: the view shows a new document (a change of address within the page, as the
  // router makes it, commits nothing).
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<WebWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  self->committed_origin_ = uri ? origin_of(uri) : std::string();
  if (self->hooks_.on_page_loaded) self->hooks_.on_page_loaded();
}

gboolean WebWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // Under automation the driver answers the boxes; prompts keep the web view's own box.
  if (self->automation_ || !self->hooks_.on_box ||
      (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)) {
    return FALSE;
  }
  MessageDialogOptions options;
  options.title = gtk_window_get_title(self->window()) ? gtk_window_get_title(self->window()) : "";
  options.message = webkit_script_dialog_get_message(dialog);
  options.buttons = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? MessageDialogButtons::ok_cancel
                                                         : MessageDialogButtons::ok;
  webkit_script_dialog_ref(dialog);
  self->hooks_.on_box(options, [dialog, type](bool accepted) {
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(dialog, accepted);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  return TRUE;
}

void WebWindow::on_view_close(WebKitWebView*, gpointer data) {
  // The page (window.close()) or the automation driver asks the view to close: the window goes
  // with it.
  static_cast<WebWindow*>(data)->close();
}

WindowState WebWindow::state() const {
  WindowState state;
  GtkWindow* win = window();
  if (const char* title = gtk_window_get_title(win)) state.title = title;
  gtk_window_get_position(win, &state.x, &state.y);
  gtk_window_get_size(win, &state.width, &state.height);
  state.outer_width = state.width;
  state.outer_height = state.height;
  if (GdkWindow* gdk_window = gtk_widget_get_window(window_.get())) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk_window, &frame);
    state.x = frame.x;
    state.y = frame.y;
    state.outer_width = frame.width;
    state.outer_height = frame.height;
  }
  state.scale_factor = gtk_widget_get_scale_factor(window_.get());
  state.visible = gtk_widget_get_visible(window_.get());
  state.focused = gtk_window_is_active(win);
  state.minimized = (window_state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
  state.maximized = (window_state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  state.fullscreen = (window_state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return state;
}

void WebWindow::show() { gtk_widget_show(window_.get()); }

void WebWindow::unminimize() { gtk_window_deiconify(window()); }

void WebWindow::focus() {
  // Focus-stealing prevention compares the request's time with the user's last input; a
  // hand-over from a second launch is a user action, so it asks with the server's time.
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* gdk_window = gtk_widget_get_window(window_.get());
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
  gtk_window_present_with_time(window(), time);
}

void WebWindow::close() {
  if (!destroyed_) gtk_widget_destroy(window_.get());
}

Result<void> WebWindow::toggle_devtools() {
  if (!devtools_) return Error::denied("developer tools are off for window " + label_);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view());
  if (webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return {};
}

void WebWindow::evaluate(std::string_view script) {
  webkit_web_view_evaluate_javascript(view(), script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::deliver(std::string_view message) {
  // The message goes in as a string for JSON.parse: a result list of thousands of entries
  // written out as code costs the script parser several times what JSON.parse takes for it,
  // and the window stands still meanwhile.
  std::string script = "window.__KESTRILO__&&window.__KESTRILO__.__receive(JSON.parse(";
  script.reserve(script.size() + message.size() + message.size() / 8 + 8);
  append_string_literal(script, message);
  script += "));";
  evaluate(script);
}

}  // namespace kestrilo::shell::gtk
