/*
 * Parses, prints and orders semantic versions: three numeric core parts, optional dot-separated
 * pre-release identifiers and optional build metadata. parse removes the build part at the first
 * "+", then the pre-release part at the first "-", and checks that what is left is the core.
 * compare ranks by the core numbers, then by pre-release identifiers, and ignores build metadata.
 */
#include "kestrilo/formats/semantic_version.hpp"

#include <algorithm>
#include <charconv>

namespace kestrilo::formats {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

// A numeric identifier: digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  // Rejects empty text and "01". from_chars fails past 64 bits, e.g. on 18446744073709551616.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Always yields at least one part: empty input gives one empty part, and "a..b" gives an empty
// middle part, which is_identifier then refuses.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::strong_ordering compare_identifiers(const std::string& x, const std::string& y) {
  const bool xn = all_digits(x), yn = all_digits(y);
  // With no leading zeros, a longer number is larger, so length decides first and equal lengths
  // compare as text: "9" < "10". Numeric identifiers rank below alphanumeric ones.
  if (xn && yn) return x.size() != y.size() ? x.size() <=> y.size() : x.compare(y) <=> 0;
  if (xn != yn) return xn ? std::strong_ordering::less : std::strong_ordering::greater;
  // Alphanumeric identifiers compare by byte value, so uppercase sorts before lowercase.
  return x.compare(y) <=> 0;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  // Build identifiers may have leading zeros, unlike pre-release numbers. An empty build such as
  // "1.0.0+" is refused.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    for (auto id : split(build, '.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // The core has no "-", so the first dash starts the pre-release, whose identifiers may
  // themselves contain dashes. Example: "1.2.3-rc.1+b.5" gives build "b.5", pre-release ["rc",
  // "1"] and core 1, 2, 3.
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(id) || (all_digits(id) && !number(id))) return std::nullopt;
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemanticVersion::to_string() const {
  std::string text =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) {
    text += (i == 0 ? "-" : ".") + pre_release[i];
  }
  if (!build.empty()) text += "+" + build;
  return text;
}

std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release part ranks above the same version with one.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // If all shared identifiers are equal, the shorter list ranks lower: "1.0.0-alpha" <
  // "1.0.0-alpha.1".
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    if (auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace kestrilo::formats
