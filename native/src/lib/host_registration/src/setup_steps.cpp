/*
 * Registers the companion host at each start in a fixed order: it logs the resource folder, then
 * installs the Chrome host, then the Firefox host, then writes the installed flag.
 */
#include "kestrilo/host_registration/setup_steps.hpp"

#include "kestrilo/host_registration/native_host_installer.hpp"
#include "kestrilo/host_registration/path_forms.hpp"
#include "kestrilo/host_registration/registry_entry.hpp"
#include "kestrilo/platform/console.hpp"

namespace kestrilo {

platform::Result<void> register_companion_host(const ShellFolders& shell, std::ostream& out,
                                               std::ostream& err) {
  auto resources = shell.resource_dir();
  // A missing resource folder is the only case that returns an error, and nothing has been printed
  // yet.
  if (!resources) return resources.error();
  platform::write_line(out, "Resource directory: ", debug_form(*resources));

  // Every start registers again; nothing looks for an earlier registration.
  if (auto chrome = install_native_host(shell, out); !chrome) {
    platform::write_line(
        err, "❌ Failed to install Chrome native messaging host: ", chrome.error().text());
    // A Chrome failure is reported but returns success, skipping both Firefox and the flag.
    return {};
  }
  if (auto firefox = install_firefox_native_host(shell, out); !firefox) {
    platform::write_line(
        err, "⚠️ Failed to install Firefox native messaging host: ", firefox.error().text());
  }
  // Firefox and flag failures only print warnings, so the flag is still written when Firefox
  // fails.
  if (auto flag = mark_as_installed(shell); !flag) {
    platform::write_line(err, "⚠️ Failed to mark as installed: ", flag.error().text());
  }
  return {};
}

}  // namespace kestrilo
