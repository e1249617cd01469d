/*
 * Converts std::filesystem::path, whose native form here is UTF-16, to and from UTF-8 and into
 * code points, through the shared UTF-16 helpers.
 */
#include "kestrilo/platform/text.hpp"

#include "../common/text_internal.hpp"
#include "wide.hpp"

namespace kestrilo::platform {

std::string path_to_utf8(const std::filesystem::path& path) {
  return utf16_to_utf8_lossy(as_utf16(path.native()));
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(to_wide(text));
}

std::u32string path_code_points(const std::filesystem::path& path) {
  return utf16_code_points(as_utf16(path.native()));
}

}  // namespace kestrilo::platform
