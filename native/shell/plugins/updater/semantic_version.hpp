#pragma once
// Semantic versions (MAJOR.MINOR.PATCH, optional pre-release and build metadata) and their
// precedence order, as the updater compares the offered version with the running one.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo::updater {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::string build;                     // after "+"; plays no part in the order

  // Strict: three numbers without leading zeros, identifiers of [0-9A-Za-z-].
  static std::optional<SemanticVersion> parse(std::string_view text);
  std::string to_string() const;
};

// Precedence: numbers first, then a version with a pre-release is lower than the same one
// without; pre-release identifiers compare numerically when both are numbers, else as ASCII,
// numeric ones lower than alphanumeric ones, a shorter list lower when all else is equal.
std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b);

inline bool operator>(const SemanticVersion& a, const SemanticVersion& b) {
  return compare(a, b) > 0;
}

}  // namespace kestrilo::updater
