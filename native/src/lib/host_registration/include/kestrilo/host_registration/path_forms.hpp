#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The two ways the diagnostics lines show a path.
namespace kestrilo {

// The path as UTF-8 text; whatever is not valid Unicode becomes U+FFFD.
[[nodiscard]] std::string display_form(const std::filesystem::path& path);

// The path as a quoted literal: between double quotes, with "\" before every backslash and
// double quote; tab, carriage return, line feed and NUL as \t, \r, \n and \0; characters that
// do not print, combining marks and unpaired surrogates as \u{<lower-case hex>}. A single quote
// stays as it is.
[[nodiscard]] std::string debug_form(const std::filesystem::path& path);
[[nodiscard]] std::string debug_form_text(std::u32string_view code_points);

// The text that the manifests and the registry carry for a path: the verbatim prefix "\\?\"
// removed, and "\\?\UNC\" turned into "\\". Separators stay as they are.
[[nodiscard]] std::string normalize_path_for_manifest(const std::filesystem::path& path);

}  // namespace kestrilo
