#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo::service {

// MAJOR.MINOR.PATCH with an optional pre-release ("-rc.1") and build ("+abc") part, ordered
// by semantic-version precedence (the build part plays no part).
struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;

  // nullopt for text that is not a semantic version.
  static std::optional<SemanticVersion> parse(std::string_view text);
  std::strong_ordering operator<=>(SemanticVersion const& other) const;
  bool operator==(SemanticVersion const& other) const { return (*this <=> other) == 0; }
};

}  // namespace kestrilo::service
