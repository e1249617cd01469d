#include <windows.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "../system.hpp"

namespace kestrilo::test::system {

namespace {

std::runtime_error last_error(const std::string& what) {
  const std::error_code code(static_cast<int>(GetLastError()), std::system_category());
  return std::runtime_error(what + ": " + code.message());
}

}  // namespace

std::filesystem::path make_unique_folder(const std::string& prefix) {
  // No mkdtemp here: a name of the process, the time and a count, taken only when the folder
  // did not exist yet.
  static std::atomic<unsigned> counter{0};
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto path = base / (prefix + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(stamp) + "-" + std::to_string(++counter));
    std::error_code ec;
    if (std::filesystem::create_directory(path, ec)) return path;
    if (ec)
      throw std::runtime_error("cannot make a temporary folder " + path.string() + ": " +
                               ec.message());
  }
  throw std::runtime_error("cannot make a temporary folder under " + base.string());
}

NativeText native_text(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                         static_cast<int>(utf8.size()), nullptr, 0);
  if (length <= 0) throw std::runtime_error("not UTF-8 text: " + utf8);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      wide.data(), length);
  return wide;
}

std::optional<NativeText> environment_variable(const std::string& name) {
  const std::wstring wide_name = native_text(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                 static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      // Zero is both "not set" and "set to the empty text"; only the error tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return NativeText();
    }
    if (length < buffer.size()) return NativeText(buffer.data(), length);
    buffer.resize(length);  // the size needed, terminating zero included
  }
}

void set_environment_variable(const std::string& name, const std::optional<NativeText>& value) {
  const std::wstring wide_name = native_text(name);
  if (!SetEnvironmentVariableW(wide_name.c_str(), value ? value->c_str() : nullptr)) {
    // Removing a variable that is not set removes nothing and is no failure.
    if (!value && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return;
    throw last_error("cannot change the environment variable " + name);
  }
}

}  // namespace kestrilo::test::system
