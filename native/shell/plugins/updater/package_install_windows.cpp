#include <windows.h>

#include "installer_package.hpp"
#include "package_install.hpp"

namespace kestrilo::updater {

std::vector<std::string> update_targets(const InstallTarget& target) {
  std::vector<std::string> targets;
  if (!target.installer_kind.empty()) targets.push_back("windows-x86_64-" + target.installer_kind);
  targets.push_back("windows-x86_64");
  return targets;
}

InstallOutcome install_package(const InstallTarget& target, std::string_view package) {
  Installer installer = installer_from_package(package);
  wchar_t system[MAX_PATH] = {};
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  std::filesystem::path system_dir =
      length > 0 && length < MAX_PATH ? std::filesystem::path(system) : std::filesystem::path();
  start_installer(installer, target.temp_dir, target.install_mode, system_dir);
  return InstallOutcome::exit_now;
}

}  // namespace kestrilo::updater
