#pragma once

#include <string>
#include <string_view>

#include "kestrilo/platform/text.hpp"

// UTF-8 <-> the wide strings of the Windows API (wchar_t is UTF-16 there).
namespace kestrilo::platform {

inline std::wstring to_wide(std::string_view text) {
  const std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

inline std::u16string_view as_utf16(std::wstring_view text) {
  return {reinterpret_cast<const char16_t*>(text.data()), text.size()};
}

}  // namespace kestrilo::platform
