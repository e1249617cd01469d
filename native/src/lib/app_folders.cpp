#include "app_folders.hpp"

namespace kestrilo {
namespace {

platform::Result<std::filesystem::path> lower(shell::Result<std::filesystem::path> folder) {
  if (!folder) return platform::Error{folder.error().message, std::nullopt};
  return std::move(folder).value();
}

}  // namespace

platform::Result<std::filesystem::path> AppFolders::resource_dir() const {
  return lower(paths_.resource_dir());
}

platform::Result<std::filesystem::path> AppFolders::app_data_dir() const {
  return lower(paths_.app_data_dir());
}

}  // namespace kestrilo
