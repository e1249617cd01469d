/*
 * Converts between filesystem paths and UTF-8 text on POSIX, where a path's native form is already
 * a byte string.
 */
#include "kestrilo/platform/text.hpp"

#include "../common/text_internal.hpp"

namespace kestrilo::platform {

std::string path_to_utf8(const std::filesystem::path& path) { return sanitize_utf8(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::u32string path_code_points(const std::filesystem::path& path) {
  return utf8_code_points_escaping_bytes(path.native());
}

}  // namespace kestrilo::platform
