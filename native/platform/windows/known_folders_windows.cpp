/*
 * Finds the folders the program uses on Windows: the executable's own path, the roaming and local
 * application data folders from the shell, the temporary and system folders, and per-application
 * folders formed by appending the build identifier. Each lookup returns a Result that passes the
 * system's error on. The calls that fill a fixed buffer grow it until the path fits.
 */
#include <windows.h>
// Keep this order: shlobj.h needs windows.h first.
#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

#include "kestrilo/build_settings/build_settings.hpp"
#include "kestrilo/platform/known_folders.hpp"
#include "wide.hpp"

namespace kestrilo::platform {
namespace {

namespace fs = std::filesystem;

Result<fs::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  // KF_FLAG_DONT_VERIFY returns the path even if the folder does not exist yet; the string is the
  // caller's to free with CoTaskMemFree.
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  if (FAILED(hr)) {
    if (path != nullptr) CoTaskMemFree(path);
    // HRESULT_CODE keeps the low 16 bits, turning an HRESULT made from a Win32 error back into
    // that error's code.
    return os_error(static_cast<int>(HRESULT_CODE(hr)));
  }
  fs::path result(path);
  CoTaskMemFree(path);
  return result;
}

Result<fs::path> with_identifier(Result<fs::path> base) {
  if (!base) return base.error();
  return *base / path_from_utf8(build_settings::identifier);
}

}  // namespace

Result<fs::path> executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return last_os_error();
    // A length equal to the buffer size means the path was cut short, so the buffer doubles: 260,
    // 520, 1040 characters and so on.
    if (length < buffer.size()) return fs::path(std::wstring(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

Result<fs::path> executable_dir() {
  auto exe = executable_path();
  if (!exe) return exe.error();
  return exe->parent_path();
}

Result<fs::path> user_data_dir() { return known_folder(FOLDERID_RoamingAppData); }
// Data and configuration share the roaming folder, so app_data_dir and app_config_dir give the
// same path.
Result<fs::path> user_config_dir() { return known_folder(FOLDERID_RoamingAppData); }
Result<fs::path> user_local_data_dir() { return known_folder(FOLDERID_LocalAppData); }

Result<fs::path> user_runtime_dir(std::string_view /*prefix*/) {
  // Windows keeps per-session objects (named pipes) outside the file system; the user's
  // temporary folder serves for files.
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0) return last_os_error();
  // The returned length leaves out the terminator.
  return fs::path(std::wstring(buffer, length));
}

fs::path user_runtime_dir_name(std::string_view prefix) {
  auto dir = user_runtime_dir(prefix);
  // An empty path stands for failure here.
  return dir ? *dir : fs::path();
}

std::string private_folder_name(std::string_view prefix) { return std::string(prefix); }

Result<fs::path> private_folder_in(const fs::path& base, std::string_view prefix) {
  // The user's temporary folder is the user's own already.
  const fs::path dir = base / fs::path(private_folder_name(prefix));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec.value());
  return dir;
}

Result<fs::path> system_folder() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    // The length without the terminator when the folder fits, else the size it needs.
    const UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0) return last_os_error();
    if (length < buffer.size()) return fs::path(std::wstring(buffer.data(), length));
    buffer.resize(length);
  }
}

Result<fs::path> app_data_dir() { return with_identifier(user_data_dir()); }
Result<fs::path> app_config_dir() { return with_identifier(user_config_dir()); }
Result<fs::path> app_local_data_dir() { return with_identifier(user_local_data_dir()); }

}  // namespace kestrilo::platform
