#pragma once
// Native GTK dialogs, shown without blocking the main loop; `done` runs exactly once on the
// main thread, also when the dialog is destroyed without an answer (its parent closed).

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "kestrilo/shell/window_backend.hpp"

namespace kestrilo::shell::gtk {

// A file chooser in save mode: the chosen path, or nothing when cancelled. A relative
// `default_path` is taken inside the user's documents folder.
void show_save_dialog(GtkWindow* parent, const SaveDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done);

// A message box: true when the user accepted it (OK or Yes).
void show_message_dialog(GtkWindow* parent, const MessageDialogOptions& options,
                         std::function<void(bool accepted)> done);

}  // namespace kestrilo::shell::gtk
