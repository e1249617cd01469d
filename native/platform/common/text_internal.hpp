#pragma once

#include <string>
#include <string_view>

// Helpers that the platform implementations share; not part of the public seams.
namespace kestrilo::platform {

// Code points of UTF-16 text; unpaired surrogates keep their value.
std::u32string utf16_code_points(std::u16string_view text);
// Code points of UTF-8 text; each byte of an invalid sequence becomes 0xDC00 + its value.
std::u32string utf8_code_points_escaping_bytes(std::string_view text);

}  // namespace kestrilo::platform
