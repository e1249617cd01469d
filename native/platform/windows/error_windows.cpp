/*
 * Turns a Windows error code into an Error holding the system's message as UTF-8 together with the
 * code; last_os_error applies it to the calling thread's last error.
 */
#include <windows.h>

#include "kestrilo/platform/error.hpp"
#include "wide.hpp"

namespace kestrilo::platform {

Error os_error(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message;
  if (length > 0 && buffer != nullptr) message.assign(buffer, length);
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end in a line break; trimming it keeps the message on one line.
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.pop_back();
  }
  if (message.empty()) return Error{"Unknown error", code};
  return Error{utf16_to_utf8_lossy(as_utf16(message)), code};
}

Error last_os_error() { return os_error(static_cast<int>(GetLastError())); }

}  // namespace kestrilo::platform
