/*
 * On Linux the package yields the program itself. The member matching the running program's file
 * name is written over that file, and the application then restarts into it.
 */
#include "package_install.hpp"
#include "program_package.hpp"

namespace kestrilo::updater {

std::vector<std::string> update_targets(const InstallTarget&) { return {"linux-x86_64"}; }

InstallOutcome install_package(const InstallTarget& target, std::string_view package) {
  std::string program = program_from_package(package, target.program.filename().string());
  replace_program(target.program, program);
  return InstallOutcome::restart;
}

}  // namespace kestrilo::updater
