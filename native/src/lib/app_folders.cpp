/*
 * Forwards the shell's resource and app-data folder lookups to the wrapped path resolver,
 * unchanged.
 */
#include "app_folders.hpp"

namespace kestrilo {

platform::Result<std::filesystem::path> AppFolders::resource_dir() const {
  return paths_.resource_dir();
}

platform::Result<std::filesystem::path> AppFolders::app_data_dir() const {
  return paths_.app_data_dir();
}

}  // namespace kestrilo
