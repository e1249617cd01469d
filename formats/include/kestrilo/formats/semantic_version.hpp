// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH with an optional pre-release
// ("-rc.1") and build part ("+exp.5"), ordered by precedence. The release catalog picks the
// newest release and the updater decides whether it is newer than the running program by this
// one order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo::formats {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::string build;                     // after "+"; plays no part in the order

  // Strict: three numbers without leading zeros, identifiers of [0-9A-Za-z-], numeric
  // pre-release identifiers without leading zeros. Nullopt for anything else.
  static std::optional<SemanticVersion> parse(std::string_view text);
  std::string to_string() const;
};

// Precedence: the numbers first; then a version with a pre-release part is lower than the same
// version without; pre-release identifiers compare numerically when both are numbers, else as
// ASCII, numeric ones lower than the others, and a shorter list is lower when all else is equal.
// The build part is ignored, so "1.4.0+a" and "1.4.0+b" are equal.
std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b);

inline std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  return compare(a, b);
}
inline bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
  return compare(a, b) == 0;
}

}  // namespace kestrilo::formats
