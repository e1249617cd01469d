/*
 * Formats an Error's message, adding the system error number when one is present.
 */
#include "kestrilo/platform/error.hpp"

namespace kestrilo::platform {

std::string Error::text() const {
  if (!os_code) {
    return message;
  }
  return message + " (os error " + std::to_string(*os_code) + ")";
}

}  // namespace kestrilo::platform
