// Picks the window backend: the real window when it is built and there is a display, the
// headless page otherwise.
#include <cstdlib>
#include <string_view>

#include "kestrilo/shell/headless.hpp"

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
  auto headless = std::make_unique<HeadlessBackend>();
  if (const char* script = std::getenv("KESTRILO_HEADLESS_SCRIPT"); script != nullptr && *script) {
    const char* record = std::getenv("KESTRILO_HEADLESS_RECORD");
    headless->set_script(headless_script_from_file(script, record != nullptr ? record : ""));
  }
  return headless;
}

}  // namespace kestrilo::shell
