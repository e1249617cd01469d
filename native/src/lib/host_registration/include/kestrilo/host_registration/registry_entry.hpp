#pragma once

#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "kestrilo/host_registration/shell_folders.hpp"
#include "kestrilo/platform/error.hpp"

namespace kestrilo {

// Points a browser at a host manifest: creates the key `<base>\<host name>` under
// HKEY_CURRENT_USER and sets its default value (REG_SZ) to the manifest's path with every "/"
// turned into "\". `base` must begin with "HKCU\". Writes its steps to `out`, each line tagged
// "[add_windows_registry_entry]". The error text is the one the installers hand on unchanged.
platform::Result<void> add_windows_registry_entry(std::string_view base,
                                                  const std::filesystem::path& manifest_path,
                                                  std::ostream& out);
platform::Result<void> add_windows_registry_entry(std::string_view base,
                                                  const std::filesystem::path& manifest_path);

// Writes the empty flag file ".installed" in the application data folder, creating the folder
// with its parents when needed and truncating an existing file. Prints nothing.
platform::Result<void> mark_as_installed(const ShellFolders& shell);

}  // namespace kestrilo
