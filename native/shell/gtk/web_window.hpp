#pragma once
// One top-level GTK window hosting one WebKit web view: window settings, the page scripts, the
// bridge's message handler, the developer-tools hot key and the page's alert/confirm boxes.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gobject_ptr.hpp"
#include "kestrilo/shell/result.hpp"
#include "kestrilo/shell/window_backend.hpp"

namespace kestrilo::shell::gtk {

class WebWindow {
 public:
  struct Hooks {
    // A bridge message from the page, with the origin of the page that is showing.
    std::function<void(std::string_view origin, std::string_view raw)> on_message;
    // The view shows a new document (committed); what the one before registered is gone.
    std::function<void()> on_page_loaded;
    // The window is gone (closed by the user, the driver or close()).
    std::function<void()> on_destroyed;
    // The page's alert (ok only) or confirm box; `done` gets whether it was accepted.
    std::function<void(const MessageDialogOptions&, std::function<void(bool)> done)> on_box;
  };

  // Creates and (when configured) shows the window, then loads `config.url`.
  static Result<std::unique_ptr<WebWindow>> create(const WindowConfig& config,
                                                   WebKitWebContext* context, bool automation,
                                                   Hooks hooks);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const noexcept { return label_; }
  GtkWindow* window() const noexcept { return GTK_WINDOW(window_.get()); }
  WebKitWebView* view() const noexcept { return WEBKIT_WEB_VIEW(view_.get()); }
  bool destroyed() const noexcept { return destroyed_; }

  WindowState state() const;
  void show();
  void unminimize();
  void focus();
  void close();
  Result<void> toggle_devtools();
  void evaluate(std::string_view script);
  void deliver(std::string_view message);

 private:
  WebWindow(const WindowConfig& config, Hooks hooks);
  void build(const WindowConfig& config, WebKitWebContext* context, bool automation);

  static void on_realize(GtkWidget* widget, gpointer self);
  static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_close_overdue(gpointer self);
  void cancel_close_timer();
  static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                                gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  static void on_view_close(WebKitWebView* view, gpointer self);

  std::string label_;
  bool devtools_ = false;
  bool maximizable_ = true;
  bool minimizable_ = true;
  bool automation_ = false;
  bool destroyed_ = false;
  guint close_timer_ = 0;  // while the page unloads after the user closed the window
  GdkWindowState window_state_ = GdkWindowState{};
  // The origin of the document the view has committed to; bridge messages are attributed to
  // it, never to what the page claims.
  std::string committed_origin_;
  Hooks hooks_;
  ObjectPtr<GtkWidget> window_;
  ObjectPtr<GtkWidget> view_;
  ObjectPtr<WebKitUserContentManager> content_;
  ObjectPtr<GdkPixbuf> icon_;
};

}  // namespace kestrilo::shell::gtk
