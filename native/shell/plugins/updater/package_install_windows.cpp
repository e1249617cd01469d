#include "installer_package.hpp"
#include "kestrilo/platform/known_folders.hpp"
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
  // A system folder that cannot be told leaves a bare name, whose start then fails aloud.
  auto system = platform::system_folder();
  start_installer(installer, target.temp_dir, target.install_mode,
                  system ? *system : std::filesystem::path());
  return InstallOutcome::exit_now;
}

}  // namespace kestrilo::updater
