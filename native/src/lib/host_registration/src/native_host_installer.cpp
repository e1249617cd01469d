/*
 * Registers the companion host for Chrome and Firefox. It picks the host program: the WindowsApps
 * alias when the file system reports it, else the copy in the resource folder. It then builds a
 * manifest naming that program, writes it as pretty JSON into the browser's per-user folder and
 * finally points the browser's registry key at it. Each installer stops at the first failing step
 * and returns that error, leaving folders and files already made in place. The Chrome installer
 * also prints each path in display and debug form, plus the written file.
 */
#include "kestrilo/host_registration/native_host_installer.hpp"

#include <iostream>
#include <nlohmann/json.hpp>

#include "kestrilo/build_settings/build_settings.hpp"
#include "kestrilo/host_registration/path_forms.hpp"
#include "kestrilo/host_registration/registry_entry.hpp"
#include "kestrilo/platform/console.hpp"
#include "kestrilo/platform/environment.hpp"
#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/platform/text.hpp"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;

constexpr std::string_view kTag = "[install_native_host] ";

Error failure(std::string text) { return Error{std::move(text), std::nullopt}; }

// An unset variable yields no folder; each caller turns that into its own error text.
std::optional<fs::path> folder_from_environment(std::string_view variable) {
  auto value = platform::environment_variable(variable);
  if (!value) return std::nullopt;
  return platform::path_from_utf8(*value);
}

fs::path join(const fs::path& folder, std::string_view piece) {
  return platform::join_path(folder, platform::path_from_utf8(piece));
}

// The shell's resolution of a resource-relative path: the resource folder joined with each
// component of `relative` in turn.
Result<fs::path> resolve_resource(const ShellFolders& shell, std::string_view relative) {
  auto dir = shell.resource_dir();
  if (!dir) return dir.error();
  fs::path path = *dir;
  std::size_t start = 0;
  // Splits on "/" and skips empty pieces. For "assets/KestriloHost.exe" (23 bytes), the first pass
  // joins "assets" (end 6) and the second joins "KestriloHost.exe" (npos clamped to 23). Start
  // then becomes 24 and the loop ends. Because of "<=", an empty string still makes one pass that
  // joins nothing, giving the resource folder itself.
  while (start <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    if (end > start) path = join(path, relative.substr(start, end - start));
    start = end + 1;
  }
  return path;
}

// Holds the fields both browsers share; each installer then adds only its own allow list.
NativeHostManifest host_manifest(const fs::path& host) {
  NativeHostManifest manifest;
  manifest.name = std::string(native_host_name());
  manifest.description = std::string(NATIVE_HOST_DESCRIPTION);
  manifest.path = normalize_path_for_manifest(host);
  manifest.type = "stdio";
  return manifest;
}

}  // namespace

std::string_view native_host_name() { return build_settings::native_host_name; }
std::string_view firefox_extension_id() { return build_settings::firefox_extension_id; }
std::string manifest_file_name() { return std::string(native_host_name()) + ".json"; }

std::string manifest_file_text(const NativeHostManifest& manifest) {
  // nlohmann's objects keep their keys in ascending byte order, and its pretty form is the
  // file's: two blanks per level, one array element per line, "/" and non-ASCII unescaped,
  // control characters as \b \t \n \f \r or \u00xx.
  nlohmann::json object = {
      {"name", manifest.name},
      {"description", manifest.description},
      {"path", manifest.path},
      {"type", manifest.type},
  };
  // Only lists that are set become keys, so a manifest with neither keeps just the four base
  // members.
  if (manifest.allowed_origins) object["allowed_origins"] = *manifest.allowed_origins;
  if (manifest.allowed_extensions) object["allowed_extensions"] = *manifest.allowed_extensions;
  // Indent 2 with no ASCII escaping; invalid UTF-8 in a string becomes U+FFFD instead of making
  // dump throw.
  return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<fs::path> windows_apps_host_path() {
  auto local = folder_from_environment("LOCALAPPDATA");
  if (!local) return std::nullopt;
  return join(join(join(*local, "Microsoft"), "WindowsApps"), HOST_EXECUTABLE_FILE);
}

Result<fs::path> resolve_host_executable(const ShellFolders& shell) {
  if (auto candidate = windows_apps_host_path()) {
    // Any answer of the file system will do, a folder of that name included; a failed query
    // only means the candidate is not there.
    if (platform::file_attributes(*candidate)) return *candidate;
  }
  auto resource = resolve_resource(shell, HOST_EXECUTABLE_RESOURCE);
  // Only a failure of the shell's resource folder reaches here; the joined path itself is never
  // checked for existence.
  if (!resource) return failure("Failed to resolve KestriloHost.exe: " + resource.error().text());
  return *resource;
}

Result<std::string> install_native_host(const ShellFolders& shell, std::ostream& out) {
  auto host = resolve_host_executable(shell);
  if (!host) return host.error();
  platform::write_line(out, kTag, "host_binary_path (display): ", display_form(*host));
  platform::write_line(out, kTag, "host_binary_path (debug): ", debug_form(*host));

  auto local = folder_from_environment("LOCALAPPDATA");
  // Checked after the host is resolved, so a resource-folder failure is reported before a missing
  // LOCALAPPDATA.
  if (!local) return failure("Failed to determine native messaging host directory");
  const fs::path dir = join(*local, CHROME_MANIFEST_SUBDIR);
  platform::write_line(out, kTag, "native_host_dir (display): ", display_form(dir));
  platform::write_line(out, kTag, "native_host_dir (debug): ", debug_form(dir));
  if (auto made = platform::create_directory_tree(dir); !made) {
    return failure("Failed to create directory " + display_form(dir) + ": " + made.error().text());
  }

  NativeHostManifest manifest = host_manifest(*host);
  manifest.allowed_origins = std::vector<std::string>{std::string(CHROME_ALLOWED_ORIGIN)};
  const fs::path manifest_path = join(dir, manifest_file_name());
  platform::write_line(out, kTag, "manifest_path (display): ", display_form(manifest_path));
  platform::write_line(out, kTag, "manifest_path (debug): ", debug_form(manifest_path));
  platform::write_line(out, kTag, "manifest.path field (raw): ", display_form(*host));
  platform::write_line(out, kTag, "manifest.path field (normalized): ", manifest.path);

  if (auto written = platform::write_file(manifest_path, manifest_file_text(manifest)); !written) {
    return failure("Failed to write manifest: " + written.error().text());
  }
  // The read-back only shows what landed on disk; it never fails the registration.
  if (auto text = platform::read_text_file(manifest_path)) {
    platform::write_line(out, kTag, "written manifest content:\n", *text);
  }
  // The registry key is written last, so it only ever names a manifest that this run wrote
  // successfully.
  if (auto entry = add_windows_registry_entry(CHROME_REGISTRY_BASE, manifest_path, out); !entry) {
    return entry.error();
  }
  // Success answers the manifest's path in display form.
  return display_form(manifest_path);
}

// Same as above, with the steps printed to standard output.
Result<std::string> install_native_host(const ShellFolders& shell) {
  return install_native_host(shell, std::cout);
}

Result<std::string> install_firefox_native_host(const ShellFolders& shell, std::ostream& out) {
  auto host = resolve_host_executable(shell);
  if (!host) return host.error();
  auto roaming = folder_from_environment("APPDATA");
  // Firefox's manifest goes under APPDATA, not LOCALAPPDATA as Chrome's does.
  if (!roaming) return failure("Failed to determine Firefox native messaging host directory");
  const fs::path dir = join(*roaming, FIREFOX_MANIFEST_SUBDIR);
  if (auto made = platform::create_directory_tree(dir); !made) {
    return failure("Failed to create directory " + display_form(dir) + ": " + made.error().text());
  }
  NativeHostManifest manifest = host_manifest(*host);
  manifest.allowed_extensions = std::vector<std::string>{std::string(firefox_extension_id())};
  const fs::path manifest_path = join(dir, manifest_file_name());
  if (auto written = platform::write_file(manifest_path, manifest_file_text(manifest)); !written) {
    return failure("Failed to write Firefox manifest: " + written.error().text());
  }
  if (auto entry = add_windows_registry_entry(FIREFOX_REGISTRY_BASE, manifest_path, out); !entry) {
    return entry.error();
  }
  return display_form(manifest_path);
}

Result<std::string> install_firefox_native_host(const ShellFolders& shell) {
  return install_firefox_native_host(shell, std::cout);
}

}  // namespace kestrilo
