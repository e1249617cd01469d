/*
 * Registers the companion host in the app's folders during setup, printing progress to standard
 * output and error; a failure becomes the hook's error.
 */
#include "setup.hpp"

#include <iostream>

#include "app_folders.hpp"
#include "kestrilo/host_registration/setup_steps.hpp"

namespace kestrilo {

shell::Result<void> on_setup(shell::App& app) {
  AppFolders folders(app.path());
  auto registered = register_companion_host(folders, std::cout, std::cerr);
  std::cout.flush();
  if (!registered) return shell::Error::failed(registered.error().text());
  return {};
}

}  // namespace kestrilo
