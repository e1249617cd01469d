#pragma once
// Installing a verified package on this system (package_install_posix.cpp on Linux,
// package_install_windows.cpp on Windows).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo::updater {

struct InstallTarget {
  std::filesystem::path program;       // the running program's file
  std::string installer_kind;          // Windows: "nsis" or "msi"; unused on Linux
  std::filesystem::path temp_dir;      // where a Windows installer is put before it starts
  std::string install_mode = "quiet";  // Windows: "quiet", "passive" or "basicUi"
};

enum class InstallOutcome {
  restart,   // the program's file holds the new version: the page restarts the application
  exit_now,  // an installer runs: the application ends at once with exit code 0
};

// The feed's platform member names that serve this program, the preferred one first:
// "linux-x86_64" on Linux; "windows-x86_64-<kind>", then "windows-x86_64" on Windows.
std::vector<std::string> update_targets(const InstallTarget& target);

// Throws UpdateError when the package cannot be installed; nothing is changed then.
InstallOutcome install_package(const InstallTarget& target, std::string_view package);

}  // namespace kestrilo::updater
