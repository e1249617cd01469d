#pragma once

#include <filesystem>

#include "kestrilo/platform/error.hpp"

namespace kestrilo {

// What registering the companion host needs of the desktop shell: its resource folder and the
// application data folder. Errors carry the shell's own display text.
class ShellFolders {
 public:
  virtual ~ShellFolders() = default;
  [[nodiscard]] virtual platform::Result<std::filesystem::path> resource_dir() const = 0;
  [[nodiscard]] virtual platform::Result<std::filesystem::path> app_data_dir() const = 0;
};

}  // namespace kestrilo
