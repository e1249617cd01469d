#include <windows.h>

#include <vector>

#include "kestrilo/platform/environment.hpp"
#include "wide.hpp"

namespace kestrilo::platform {

std::optional<std::string> environment_variable(std::string_view name) {
  const std::wstring wide_name = to_wide(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                 static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      // Zero is both "not set" and "set to the empty text"; only the error tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < buffer.size()) {
      return utf16_to_utf8(as_utf16(std::wstring_view(buffer.data(), length)));
    }
    buffer.resize(length);  // the size needed, terminating zero included
  }
}

}  // namespace kestrilo::platform
