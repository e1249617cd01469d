#pragma once

#include <iosfwd>

#include "kestrilo/host_registration/shell_folders.hpp"
#include "kestrilo/platform/error.hpp"

namespace kestrilo {

// What the setup hook does at every start: prints the resource folder, registers the Chrome
// host and, when that worked, the Firefox host and the installed flag. Registration failures
// are reported on `err` and do not fail the start; only a resource folder that cannot be
// resolved does (its error is returned and nothing is printed).
platform::Result<void> register_companion_host(const ShellFolders& shell, std::ostream& out,
                                               std::ostream& err);

}  // namespace kestrilo
