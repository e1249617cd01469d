#pragma once
// The shell's path resolver: the application's folders (the folders of "Linux folders and
// origin").

#include <filesystem>
#include <string>
#include <utility>

#include "kestrilo/shell/result.hpp"

namespace kestrilo::shell {

class PathResolver {
 public:
  explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}

  Result<std::filesystem::path> resource_dir() const;  // the executable's folder
  Result<std::filesystem::path> app_data_dir() const;  // $XDG_DATA_HOME/<identifier>
  Result<std::filesystem::path> app_config_dir() const;
  // Private to the user: $XDG_RUNTIME_DIR when it is the user's own, else a 0700
  // kestrilo-<uid> folder in the temp folder.
  Result<std::filesystem::path> runtime_dir() const;
  // The runtime folder as the session names it, usable or not: what tells the user's sessions
  // apart.
  std::filesystem::path runtime_dir_name() const;

 private:
  std::string identifier_;
};

}  // namespace kestrilo::shell
