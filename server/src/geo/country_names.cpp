#include "geo/country_names.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kestrilo::online {

std::optional<std::string> country_name(std::string_view code) {
  if (code.size() != 2) return std::nullopt;
  const std::string region{static_cast<char>(code[0] & ~0x20), static_cast<char>(code[1] & ~0x20)};
  const icu::Locale locale("", region.c_str());
  icu::UnicodeString name;
  locale.getDisplayCountry(icu::Locale::getEnglish(), name);
  std::string text;
  name.toUTF8String(text);
  // ICU hands back the code itself when it has no name for it.
  if (text.empty() || text == region) return std::nullopt;
  return text;
}

}  // namespace kestrilo::online
