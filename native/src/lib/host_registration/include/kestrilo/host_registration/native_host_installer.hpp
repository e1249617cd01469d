#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrilo/host_registration/shell_folders.hpp"
#include "kestrilo/platform/error.hpp"

// Registration of the companion host program as a native-messaging host of Chrome and Firefox
// for the current user: a manifest file in the browser's per-user folder and a registry key
// whose default value names it.
namespace kestrilo {

inline constexpr std::string_view NATIVE_HOST_DESCRIPTION = "Kestrilo native messaging host";
inline constexpr std::string_view HOST_EXECUTABLE_FILE = "KestriloHost.exe";
inline constexpr std::string_view HOST_EXECUTABLE_RESOURCE = "assets/KestriloHost.exe";
inline constexpr std::string_view CHROME_ALLOWED_ORIGIN =
    "chrome-extension://gahopbeknfldmcijgpahbklonmefdcij/";
inline constexpr std::string_view CHROME_MANIFEST_SUBDIR =
    "Google/Chrome/User Data/NativeMessagingHosts";
inline constexpr std::string_view FIREFOX_MANIFEST_SUBDIR = "Mozilla/NativeMessagingHosts";
inline constexpr std::string_view CHROME_REGISTRY_BASE =
    "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts";
inline constexpr std::string_view FIREFOX_REGISTRY_BASE =
    "HKCU\\Software\\Mozilla\\NativeMessagingHosts";

// The host name in both browsers, the manifest file's stem and the registry sub-key.
[[nodiscard]] std::string_view native_host_name();
// The only Firefox add-on allowed to start the host.
[[nodiscard]] std::string_view firefox_extension_id();
// "<host name>.json".
[[nodiscard]] std::string manifest_file_name();

struct NativeHostManifest {
  std::string name;
  std::string description;
  std::string path;
  std::string type;
  std::optional<std::vector<std::string>> allowed_origins;     // Chrome
  std::optional<std::vector<std::string>> allowed_extensions;  // Firefox
};

// The manifest's file text: UTF-8, members in ascending order of their keys, two blanks per
// level, line feeds only, no line break after the closing brace.
[[nodiscard]] std::string manifest_file_text(const NativeHostManifest& manifest);

// The app-alias candidate: %LOCALAPPDATA%\Microsoft\WindowsApps\KestriloHost.exe, or none when
// LOCALAPPDATA is absent.
[[nodiscard]] std::optional<std::filesystem::path> windows_apps_host_path();

// The app-alias copy when the file system knows it, else the resource copy
// (<resource folder>\assets\KestriloHost.exe, whether or not it is there).
[[nodiscard]] platform::Result<std::filesystem::path> resolve_host_executable(
    const ShellFolders& shell);

// Chrome: writes the manifest under %LOCALAPPDATA%\Google/Chrome/User Data/NativeMessagingHosts
// and its registry key; answers the manifest's path. Writes its steps to `out`.
[[nodiscard]] platform::Result<std::string> install_native_host(const ShellFolders& shell,
                                                                std::ostream& out);
[[nodiscard]] platform::Result<std::string> install_native_host(const ShellFolders& shell);

// Firefox: the same under %APPDATA%\Mozilla/NativeMessagingHosts, with no line of its own.
[[nodiscard]] platform::Result<std::string> install_firefox_native_host(const ShellFolders& shell,
                                                                        std::ostream& out);
[[nodiscard]] platform::Result<std::string> install_firefox_native_host(const ShellFolders& shell);

}  // namespace kestrilo
