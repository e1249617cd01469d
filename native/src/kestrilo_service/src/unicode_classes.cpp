/*
 * Decodes UTF-8 one code point at a time and sorts code points into the \w, \d and white-space
 * classes, answering ASCII by plain comparisons and the rest through ICU properties. A malformed
 * byte always decodes as kInvalid with length 1, so a caller that steps by the returned length
 * always moves forward and picks up again at the next byte. kInvalid is turned away before any ICU
 * call and falls into none of the three classes.
 */
#include "unicode_classes.hpp"

#include <unicode/uchar.h>

namespace kestrilo::unicode {

// Precondition: pos < text.size(), since the lead byte is read without a bounds check.
Decoded decode_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t c;
  char32_t min;
  // Lead bytes 0xc0 and 0xc1 could only start overlong ASCII forms, and 0xf5 and above would go
  // past 0x10ffff, so both fall through to kInvalid.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, c = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, c = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (pos + length > text.size()) return {kInvalid, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xc0) != 0x80) return {kInvalid, 1};
    c = (c << 6) | (next & 0x3f);
  }
  // The min bound rejects overlong forms: E0 80 80 builds 0, which is below 0x800, so it decodes
  // as kInvalid with length 1.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return {kInvalid, 1};
  return {c, length};
}

bool is_word(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (c == kInvalid) return false;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL);
  }
}

bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  if (c == kInvalid) return false;
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

}  // namespace kestrilo::unicode
