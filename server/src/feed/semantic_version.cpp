/*
 * Parses MAJOR.MINOR.PATCH text with optional pre-release and build parts, and orders the results.
 * parse peels the text from the right: it checks and drops the build part after the first "+",
 * then keeps the pre-release identifiers after the first "-", then requires exactly three numeric
 * core fields. The ordering compares the core numbers, ranks a release above any of its
 * pre-releases, and then compares the pre-release identifiers one by one.
 */
#include "feed/semantic_version.hpp"

#include <charconv>

namespace kestrilo::service {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Rejects leading zeros ("01" fails, "0" passes), and from_chars rejects values beyond the uint64
// range, so a 20-digit field gives nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto const [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool identifier(std::string_view text) {
  return !text.empty() && text.find_first_not_of(
                              "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
                              std::string_view::npos;
}

// Always yields at least one part: "" gives one empty part and "a..b" an empty middle one, which
// identifier() then rejects.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto const end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  // Build identifiers are only checked and then discarded, so versions that differ only in build
  // compare equal.
  if (auto const plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!identifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemanticVersion version;
  // Splits at the first "-" only, so "1.2.3-rc-1" has the single identifier "rc-1".
  if (auto const dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      // Numeric identifiers with a leading zero ("rc.01") are refused, but mixed ones such as "0a"
      // are allowed.
      if (!identifier(part) || (all_digits(part) && part.size() > 1 && part[0] == '0')) {
        return std::nullopt;
      }
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto const core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto const major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering SemanticVersion::operator<=>(SemanticVersion const& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // A version without a pre-release part ranks above one with.
  if (pre_release.empty() || other.pre_release.empty()) {
    return other.pre_release.size() == 0
               ? (pre_release.empty() ? std::strong_ordering::equal : std::strong_ordering::less)
               : std::strong_ordering::greater;
  }
  for (std::size_t i = 0; i < pre_release.size() && i < other.pre_release.size(); ++i) {
    auto const& a = pre_release[i];
    auto const& b = other.pre_release[i];
    bool const na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
      // Leading zeros are excluded, so a longer digit string is the larger number ("10" > "9");
      // equal lengths then compare by text without converting.
      if (auto c = (a.size() <=> b.size()); c != 0) return c;
      if (auto c = a <=> b; c != 0) return c;
    } else if (na != nb) {
      // Numeric identifiers rank below alphanumeric ones: "1" < "alpha".
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a <=> b; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal, the longer list wins: "alpha" < "alpha.1".
  return pre_release.size() <=> other.pre_release.size();
}

}  // namespace kestrilo::service
