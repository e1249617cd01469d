#include "kestrilo/platform/file_system.hpp"

namespace kestrilo::platform {

bool is_plain_name(const std::filesystem::path& name) {
  constexpr bool windows = std::filesystem::path::preferred_separator == '\\';
  const auto& text = name.native();
  if (text.empty() || name == "." || name == "..") return false;
  for (const auto c : text) {
    if (c == '/' || c == '\0') return false;
    // Windows also parts paths at a backslash, and a colon names a drive or a stream.
    if (windows && (c == '\\' || c == ':')) return false;
  }
  return true;
}

}  // namespace kestrilo::platform
