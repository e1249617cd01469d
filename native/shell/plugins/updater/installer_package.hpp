#pragma once
// The Windows package: an NSIS installer (".exe") or a Windows Installer package (".msi"),
// given directly or inside a zip archive; and how it is started without a user interface.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo::updater {

enum class InstallerKind { nsis, msi };

struct Installer {
  InstallerKind kind;
  std::string bytes;
};

// The installer in `package`, recognised by its contents (not by any name). Throws UpdateError.
Installer installer_from_package(std::string_view package);

struct InstallerCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
};

// The command that runs the installer at `file` in `mode` ("quiet", "passive" or "basicUi"):
// the NSIS installer itself with "/S" (quiet, passive) or nothing, or msiexec with "/i", the
// package and "/quiet", "/passive" or "/qb", never restarting the machine on its own.
InstallerCommand installer_command(InstallerKind kind, const std::filesystem::path& file,
                                   std::string_view mode, const std::filesystem::path& system_dir);

// Writes the installer into `temp_dir` under a fresh name and starts it; answers once it has
// started. Throws UpdateError with the system's error when it cannot be written or started.
void start_installer(const Installer& installer, const std::filesystem::path& temp_dir,
                     std::string_view mode, const std::filesystem::path& system_dir);

}  // namespace kestrilo::updater
