#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Conversions between the application's text (UTF-8) and the system's native forms.
namespace kestrilo::platform {

// UTF-8 text of a path. Whatever is not valid Unicode in the native form (an unpaired UTF-16
// surrogate on Windows, a byte that is not UTF-8 elsewhere) becomes U+FFFD.
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

// The path named by UTF-8 text. Invalid UTF-8 sequences become U+FFFD on Windows and are kept
// as they are elsewhere.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);

// The characters of a path's native form, one code point each. An unpaired UTF-16 surrogate
// keeps its own value (0xD800..0xDFFF); a byte that is not part of valid UTF-8 comes out as
// 0xDC80..0xDCFF (its value plus 0xDC00), a value that valid text never yields.
[[nodiscard]] std::u32string path_code_points(const std::filesystem::path& path);

// Decodes UTF-8; nullopt when `text` is not valid UTF-8 (overlong forms and surrogates included).
[[nodiscard]] std::optional<std::u32string> decode_utf8(std::string_view text);
// Decodes UTF-8, replacing every maximal invalid subpart with U+FFFD.
[[nodiscard]] std::string sanitize_utf8(std::string_view text);
// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// UTF-16 conversions, shared by the Windows seams and their tests.
[[nodiscard]] std::u16string utf8_to_utf16(std::string_view text);  // invalid input -> U+FFFD
[[nodiscard]] std::optional<std::string> utf16_to_utf8(std::u16string_view text);  // strict
[[nodiscard]] std::string utf16_to_utf8_lossy(std::u16string_view text);

}  // namespace kestrilo::platform
