#include <cerrno>
#include <cstring>

#include "kestrilo/platform/error.hpp"

namespace kestrilo::platform {
namespace {

// strerror_r comes in a GNU form returning the text and an XSI form filling the buffer.
[[maybe_unused]] const char* message_of(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* message_of(const char* result, const char*) { return result; }

}  // namespace

Error os_error(int code) {
  char buffer[256] = {};
  const char* text = message_of(strerror_r(code, buffer, sizeof buffer), buffer);
  return Error{text, code};
}

Error last_os_error() { return os_error(errno); }

}  // namespace kestrilo::platform
