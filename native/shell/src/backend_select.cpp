// Picks the window backend: the real window when it is built and there is a display, the
// headless page otherwise.
#include <cstdlib>
#include <string_view>

#include "kestrilo/shell/window_backend.hpp"

namespace kestrilo::shell {

std::unique_ptr<WindowBackend> make_default_backend(const BackendOptions& options) {
  const char* forced = std::getenv("KESTRILO_BACKEND");
  std::string_view choice = forced != nullptr ? forced : "";
#ifdef KESTRILO_HAVE_GTK_BACKEND
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (choice == "gtk" || (choice != "headless" && (set("DISPLAY") || set("WAYLAND_DISPLAY")))) {
    return make_gtk_backend(options);
  }
#else
  (void)options;
  (void)choice;
#endif
  return make_headless_backend();
}

}  // namespace kestrilo::shell
