/*
 * Turns a filesystem path into three text forms. The display form is the path's UTF-8 text. The
 * debug form puts the path's code points in double quotes, with string-literal escapes. The
 * manifest form strips a leading Windows verbatim prefix. Which code points get a hex escape is
 * decided by a binary search over a sorted table of code-point ranges.
 */
#include "kestrilo/host_registration/path_forms.hpp"

#include <algorithm>
#include <array>

#include "kestrilo/platform/text.hpp"

namespace kestrilo {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kEscaped[] = {
#include "debug_escape_table.inc"
};

// Uses upper_bound to find the first range starting above cp, steps back one range, and checks cp
// against that range's last. This needs kEscaped sorted by first. A cp below every range returns
// false.
bool must_escape(char32_t cp) {
  const auto* it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                                    [](char32_t value, const Range& r) { return value < r.first; });
  if (it == std::begin(kEscaped)) return false;
  --it;
  return cp <= it->last;
}

void append_hex_escape(std::string& out, char32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[cp & 0xF]);
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  out += digits;
  out += '}';
}

}  // namespace

std::string display_form(const std::filesystem::path& path) { return platform::path_to_utf8(path); }

std::string debug_form_text(std::u32string_view code_points) {
  std::string out = "\"";
  for (const char32_t cp : code_points) {
    switch (cp) {
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      default:
        // Code points not named above are escaped only when they fall in a table range; any other
        // code point, ASCII or not, is appended as UTF-8.
        if (must_escape(cp)) {
          append_hex_escape(out, cp);
        } else {
          platform::append_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_form(const std::filesystem::path& path) {
  return debug_form_text(platform::path_code_points(path));
}

std::string normalize_path_for_manifest(const std::filesystem::path& path) {
  constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  const std::string text = display_form(path);
  // The UNC prefix must be tested first, because it also starts with the plain verbatim prefix.
  // Example: \\?\UNC\server\share becomes \\server\share.
  if (text.starts_with(kVerbatimUnc)) return "\\\\" + text.substr(kVerbatimUnc.size());
  if (text.starts_with(kVerbatim)) return text.substr(kVerbatim.size());
  return text;
}

}  // namespace kestrilo
