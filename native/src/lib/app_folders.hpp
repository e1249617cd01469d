#pragma once
// The shell's folders as the host registration asks for them.

#include "kestrilo/host_registration/shell_folders.hpp"
#include "kestrilo/shell/path_resolver.hpp"

namespace kestrilo {

class AppFolders final : public ShellFolders {
 public:
  explicit AppFolders(shell::PathResolver paths) : paths_(std::move(paths)) {}
  platform::Result<std::filesystem::path> resource_dir() const override;
  platform::Result<std::filesystem::path> app_data_dir() const override;

 private:
  shell::PathResolver paths_;
};

}  // namespace kestrilo
