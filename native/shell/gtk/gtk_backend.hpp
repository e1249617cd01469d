#pragma once
// The real window backend: GTK 3 windows hosting WebKitGTK web views, the local origin
// "app://localhost" served from the embedded files, the page bridge and native dialogs.

#include <memory>

#include "kestrilo/shell/window_backend.hpp"

namespace kestrilo::shell::gtk {

// `make_gtk_backend` answers one of these; exposed for the windowed tests.
std::unique_ptr<WindowBackend> make_backend(const BackendOptions& options);

}  // namespace kestrilo::shell::gtk
