// The shell's path resolver on top of the platform's known folders.
#include "kestrilo/platform/known_folders.hpp"
#include "kestrilo/shell/path_resolver.hpp"

namespace kestrilo::shell {
namespace {

// The runtime folder's name in the temporary folder: kestrilo-<uid>.
constexpr std::string_view kRuntimePrefix = "kestrilo";

Result<std::filesystem::path> lift(platform::Result<std::filesystem::path> folder) {
  if (!folder) return Error::not_found(folder.error().text());
  return std::move(folder).value();
}

}  // namespace

Result<std::filesystem::path> PathResolver::resource_dir() const {
  return lift(platform::executable_dir());
}

Result<std::filesystem::path> PathResolver::app_data_dir() const {
  auto base = lift(platform::user_data_dir());
  if (!base) return base;
  return *base / identifier_;
}

Result<std::filesystem::path> PathResolver::app_config_dir() const {
  auto base = lift(platform::user_config_dir());
  if (!base) return base;
  return *base / identifier_;
}

Result<std::filesystem::path> PathResolver::runtime_dir() const {
  return lift(platform::user_runtime_dir(kRuntimePrefix));
}

std::filesystem::path PathResolver::runtime_dir_name() const {
  return platform::user_runtime_dir_name(kRuntimePrefix);
}

}  // namespace kestrilo::shell
