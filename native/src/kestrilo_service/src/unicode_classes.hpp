#pragma once

#include <cstddef>
#include <string_view>

namespace kestrilo::unicode {

// One code point decoded from UTF-8. Bytes that do not form a valid sequence decode one at a
// time as kInvalid, a value outside Unicode that belongs to no class except "any".
inline constexpr char32_t kInvalid = 0x110000;

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

Decoded decode_utf8(std::string_view text, std::size_t pos);

// \w: Alphabetic, marks (Mn, Mc, Me), decimal digits (Nd), connector punctuation (Pc) and the
// join controls.
bool is_word(char32_t c);

// \d: general category Nd.
bool is_digit(char32_t c);

// The White_Space property.
bool is_white_space(char32_t c);

}  // namespace kestrilo::unicode
