/*
 * Registers a native messaging host manifest under the current user's registry root and records a
 * finished install with a flag file. add_windows_registry_entry builds the key path from the base
 * and the host name. It logs four lines to the given stream, then rejects any root other than
 * HKCU. Finally it writes the manifest path as the key's default value, with the verbatim prefix
 * stripped and every slash a backslash. mark_as_installed creates the application data folder and
 * an empty flag file in it. Each failure comes back as an Error whose text names the step and its
 * cause.
 */
#include "kestrilo/host_registration/registry_entry.hpp"

#include <algorithm>
#include <iostream>

#include "kestrilo/host_registration/native_host_installer.hpp"
#include "kestrilo/host_registration/path_forms.hpp"
#include "kestrilo/platform/console.hpp"
#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/platform/registry.hpp"

namespace kestrilo {
namespace {

using platform::Error;
using platform::Result;

constexpr std::string_view kTag = "[add_windows_registry_entry] ";
constexpr std::string_view kCurrentUserRoot = "HKCU\\";
constexpr std::string_view kFlagFile = ".installed";

Error failure(std::string text) { return Error{std::move(text), std::nullopt}; }

}  // namespace

Result<void> add_windows_registry_entry(std::string_view base,
                                        const std::filesystem::path& manifest_path,
                                        std::ostream& out) {
  const std::string reg_path = std::string(base) + "\\" + std::string(native_host_name());
  std::string value = normalize_path_for_manifest(manifest_path);
  // Slashes become backslashes only in the registry value; the display and debug lines below still
  // show the path as given.
  std::replace(value.begin(), value.end(), '/', '\\');

  platform::write_line(out, kTag, "reg_path: ", reg_path);
  platform::write_line(out, kTag, "manifest_path (display): ", display_form(manifest_path));
  platform::write_line(out, kTag, "manifest_path (debug): ", debug_form(manifest_path));
  platform::write_line(out, kTag, "manifest_path_str: ", value);

  // The check is case-sensitive and needs the backslash. Because it runs after the logging,
  // rejected bases such as HKLM, hkcu or HKCU/ still print all four lines.
  if (!reg_path.starts_with(kCurrentUserRoot)) {
    return failure("Unsupported registry root in path: " + reg_path);
  }
  auto key =
      platform::CurrentUserKey::create(std::string_view(reg_path).substr(kCurrentUserRoot.size()));
  if (!key) {
    return failure("Failed to create registry key " + reg_path + ": " + key.error().text());
  }
  if (auto written = key->set_default_value(value); !written) {
    return failure("Failed to write registry value for " + reg_path + ": " +
                   written.error().text());
  }
  platform::write_line(out, kTag, "registry value written successfully");
  return {};  // the key closes here
}

Result<void> add_windows_registry_entry(std::string_view base,
                                        const std::filesystem::path& manifest_path) {
  return add_windows_registry_entry(base, manifest_path, std::cout);
}

Result<void> mark_as_installed(const ShellFolders& shell) {
  auto dir = shell.app_data_dir();
  if (!dir) return failure("Failed to get app data dir: " + dir.error().text());
  if (auto made = platform::create_directory_tree(*dir); !made) {
    return failure("Failed to create app data dir: " + made.error().text());
  }
  // An empty text is written, so a flag file that held text is left with zero bytes, as the setup
  // tests expect.
  if (auto written = platform::write_file(platform::join_path(*dir, kFlagFile), ""); !written) {
    return failure("Failed to create flag file: " + written.error().text());
  }
  return {};
}

}  // namespace kestrilo
