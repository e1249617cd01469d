#pragma once

#include <filesystem>
#include <string_view>

#include "kestrilo/platform/error.hpp"

// The folders the system sets aside for a program and its user.
//
//   folder        Windows                         elsewhere
//   user data     FOLDERID_RoamingAppData         $XDG_DATA_HOME or ~/.local/share
//   user config   FOLDERID_RoamingAppData         $XDG_CONFIG_HOME or ~/.config
//   local data    FOLDERID_LocalAppData           $XDG_DATA_HOME or ~/.local/share
//   runtime       the temporary folder            $XDG_RUNTIME_DIR, or <tmp>/<prefix>-<uid>
//
// The application's own folders are these joined with its bundle identifier.
namespace kestrilo::platform {

// The running program's own file.
[[nodiscard]] Result<std::filesystem::path> executable_path();
// The folder that holds the running program.
[[nodiscard]] Result<std::filesystem::path> executable_dir();

[[nodiscard]] Result<std::filesystem::path> user_data_dir();
[[nodiscard]] Result<std::filesystem::path> user_config_dir();
[[nodiscard]] Result<std::filesystem::path> user_local_data_dir();

// A folder for sockets and other per-session files that only the current user can enter:
// $XDG_RUNTIME_DIR when it names a folder of the user's closed to everyone else; otherwise
// (unset, missing, another user's after su, open to others) `<prefix>-<uid>` under the
// temporary folder, created with mode 0700 when missing and refused unless it is a real folder
// owned by the user and closed to everyone else.
[[nodiscard]] Result<std::filesystem::path> user_runtime_dir(std::string_view prefix);
// The runtime folder as the session names it, whether or not it exists or can be used:
// $XDG_RUNTIME_DIR when it holds an absolute path, else `<prefix>-<uid>` under the temporary
// folder. What tells one session of the user from another; nothing is made or checked.
[[nodiscard]] std::filesystem::path user_runtime_dir_name(std::string_view prefix);
// The folder `<prefix>-<uid>` (`<prefix>` on Windows) in `base`, made and checked as above: a
// private folder where the runtime folder will not do (a socket address has a length limit).
[[nodiscard]] Result<std::filesystem::path> private_folder_in(const std::filesystem::path& base,
                                                              std::string_view prefix);
// The name private_folder_in gives that folder: `<prefix>-<uid>` (`<prefix>` on Windows).
[[nodiscard]] std::string private_folder_name(std::string_view prefix);

// The system's own folder of programs (GetSystemDirectoryW: "C:\Windows\System32"), where
// programs such as msiexec.exe are started from rather than found on the search path. Windows
// only: elsewhere a "not supported" error.
[[nodiscard]] Result<std::filesystem::path> system_folder();

// The user folder joined with the application's bundle identifier.
[[nodiscard]] Result<std::filesystem::path> app_data_dir();
[[nodiscard]] Result<std::filesystem::path> app_config_dir();
[[nodiscard]] Result<std::filesystem::path> app_local_data_dir();

}  // namespace kestrilo::platform
