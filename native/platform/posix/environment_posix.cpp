/*
 * Reads an environment variable through getenv and answers it only when it is set and holds valid
 * UTF-8; otherwise it answers nullopt.
 */
#include <cstdlib>
#include <string>

#include "kestrilo/platform/environment.hpp"
#include "kestrilo/platform/text.hpp"

namespace kestrilo::platform {

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!decode_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace kestrilo::platform
