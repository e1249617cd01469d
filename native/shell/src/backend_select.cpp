// Picks the program's window backend: the real window, and the headless page only when a test
// asks for it by name. A start without a display is no reason to run without a window: the
// real backend then fails to open, and the program ends with that error before it holds
// anything (the single-instance guard above all).
#include <cstdlib>
#include <string_view>

#include "kestrilo/shell/headless.hpp"

namespace kestrilo::shell {

std::unique_ptr<WindowBackend> make_default_backend(const BackendOptions& options) {
  const char* forced = std::getenv("KESTRILO_BACKEND");
  if (forced == nullptr || std::string_view(forced) != "headless") {
    return make_gtk_backend(options);
  }
  auto headless = std::make_unique<HeadlessBackend>();
  if (const char* script = std::getenv("KESTRILO_HEADLESS_SCRIPT"); script != nullptr && *script) {
    const char* record = std::getenv("KESTRILO_HEADLESS_RECORD");
    headless->set_script(headless_script_from_file(script, record != nullptr ? record : ""));
  }
  return headless;
}

}  // namespace kestrilo::shell
