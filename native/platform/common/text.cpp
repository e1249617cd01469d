/*
 * Converts between UTF-8, UTF-16 and code points. Every UTF-8 reader goes through decode_one,
 * which validates one sequence and, on failure, skips its maximal invalid subpart; the callers
 * differ only in what they do with a failure: stop, substitute U+FFFD, or escape each byte. The
 * UTF-16 readers go through walk_utf16, which pairs surrogates and hands lone ones on for the
 * caller to reject, replace or keep.
 */
#include "kestrilo/platform/text.hpp"

#include "text_internal.hpp"

namespace kestrilo::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at `pos`. On success advances `pos` past it; on an invalid sequence
// advances past its maximal invalid subpart (at least one byte) and returns nullopt.
std::optional<char32_t> decode_one(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  // low and high bound only the second byte; every later byte must lie in 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF never start a sequence (continuation bytes, overlong
    // two-byte leads, or values beyond U+10FFFF), so exactly one byte is skipped.
    ++pos;
    return std::nullopt;
  }
  std::size_t i = 1;
  for (; i < length; ++i) {
    if (pos + i >= text.size()) break;
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (byte < lo || byte > hi) break;
    // For C3 A9, value starts at 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    value = (value << 6) | (byte & 0x3F);
  }
  // i counts the bytes accepted so far, lead included: E2 82 at the end of the text is skipped as
  // one failure, while E0 80 skips only E0 and leaves 80 to fail on its own.
  if (i != length) {
    pos += i;
    return std::nullopt;
  }
  pos += length;
  return value;
}

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = decode_one(text, pos);
    if (!cp) return std::nullopt;
    out.push_back(*cp);
  }
  return out;
}

// Valid sequences are copied byte for byte; each invalid subpart becomes one three-byte U+FFFD, so
// the output can be longer than the input.
std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = decode_one(text, pos);
    if (cp) {
      out.append(text.substr(start, pos - start));
    } else {
      append_utf8(out, kReplacement);
    }
  }
  return out;
}

// Encodes without checking its input; a surrogate value gets its three-byte form, which
// utf16_to_utf8 produces before it discards the result. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = decode_one(text, pos).value_or(kReplacement);
    if (cp >= 0x10000) {
      // For U+1F600, 0x1F600 - 0x10000 = 0xF600, whose top ten bits 0x3D give D83D and whose low
      // ten bits 0x200 give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

namespace {

// Walks UTF-16 text; `on_unit` gets each code point, unpaired surrogates with their own value.
template <class F>
void walk_utf16(std::u16string_view text, F&& on_unit) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      on_unit(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      on_unit(static_cast<char32_t>(unit));
    }
  }
}

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  bool valid = true;
  walk_utf16(text, [&](char32_t cp) {
    if (is_surrogate(cp)) valid = false;
    append_utf8(out, cp);
  });
  if (!valid) return std::nullopt;
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  walk_utf16(text, [&](char32_t cp) { append_utf8(out, is_surrogate(cp) ? kReplacement : cp); });
  return out;
}

std::u32string utf16_code_points(std::u16string_view text) {
  std::u32string out;
  walk_utf16(text, [&](char32_t cp) { out.push_back(cp); });
  return out;
}

std::u32string utf8_code_points_escaping_bytes(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = decode_one(text, pos);
    if (cp) {
      out.push_back(*cp);
    } else {
      for (std::size_t i = start; i < pos; ++i) {
        // Invalid subparts hold only bytes of 0x80 and up, so escapes fall in 0xDC80 to 0xDCFF;
        // decode_one never returns a surrogate, so they cannot collide with decoded text.
        out.push_back(0xDC00 + static_cast<unsigned char>(text[i]));
      }
    }
  }
  return out;
}

}  // namespace kestrilo::platform
