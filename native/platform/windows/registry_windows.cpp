/*
 * Creates or opens keys under HKEY_CURRENT_USER and reads or writes their default, unnamed string
 * value. A CurrentUserKey owns one HKEY that closes with it, and create must succeed before
 * set_default_value can be used. read_default_value needs no key object: it queries by subkey path
 * and tells a missing value apart from a failure. Text is UTF-8 on our side and UTF-16 for the
 * API.
 */
#include <windows.h>

#include <vector>

#include "kestrilo/platform/registry.hpp"
#include "wide.hpp"

namespace kestrilo::platform {

struct CurrentUserKey::Impl {
  HKEY key = nullptr;
  ~Impl() {
    if (key != nullptr) RegCloseKey(key);
  }
};

CurrentUserKey::CurrentUserKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CurrentUserKey::CurrentUserKey(CurrentUserKey&&) noexcept = default;
CurrentUserKey& CurrentUserKey::operator=(CurrentUserKey&&) noexcept = default;
CurrentUserKey::~CurrentUserKey() = default;

Result<CurrentUserKey> CurrentUserKey::create(std::string_view subkey) {
  const std::wstring name = to_wide(subkey);
  auto impl = std::make_unique<Impl>();
  const LSTATUS status =
      RegCreateKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &impl->key, nullptr);
  if (status != ERROR_SUCCESS) {
    // The key is reset so that ~Impl never closes a handle the call did not set. The LSTATUS value
    // is a Win32 error code.
    impl->key = nullptr;
    return os_error(static_cast<int>(status));
  }
  return CurrentUserKey(std::move(impl));
}

Result<void> CurrentUserKey::set_default_value(std::string_view text) {
  const std::wstring value = to_wide(text);
  // REG_SZ data is the UTF-16 text with its terminating zero.
  const auto size = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  // A null value name addresses the key's default value.
  const LSTATUS status = RegSetValueExW(impl_->key, nullptr, 0, REG_SZ,
                                        reinterpret_cast<const BYTE*>(value.c_str()), size);
  if (status != ERROR_SUCCESS) return os_error(static_cast<int>(status));
  return {};
}

Result<std::optional<std::string>> read_default_value(std::string_view subkey) {
  const std::wstring name = to_wide(subkey);
  DWORD size = 0;
  LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, name.c_str(), nullptr, RRF_RT_REG_SZ, nullptr,
                                nullptr, &size);
  // A missing key or value yields an empty optional instead of an error.
  if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::string>{};
  if (status != ERROR_SUCCESS) return os_error(static_cast<int>(status));
  // Size is in bytes, and one extra unit keeps the text terminated. For example, 12 bytes gives 7
  // wchar_t. If the value grows between the two calls, the second call fails and its error is
  // returned.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1);
  status = RegGetValueW(HKEY_CURRENT_USER, name.c_str(), nullptr, RRF_RT_REG_SZ, nullptr,
                        buffer.data(), &size);
  if (status != ERROR_SUCCESS) return os_error(static_cast<int>(status));
  // Built from the pointer, so the text stops at the first zero.
  const std::wstring text(buffer.data());
  return std::optional<std::string>{utf16_to_utf8_lossy(as_utf16(text))};
}

}  // namespace kestrilo::platform
