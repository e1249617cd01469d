#pragma once
// The permission authority: which plugin commands a page may call, from which origin and window,
// and the opener's address scope. Built once from the compiled-in capability file; read-only.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrilo/shell/result.hpp"

namespace kestrilo::shell {

struct CallOrigin {
  std::string_view window;  // label of the calling window
  std::string_view origin;  // "app://localhost", "http://localhost:1420", "https://x.example"
};

class PermissionAuthority {
 public:
  // Parses a capability file (JSON):
  //   {"identifier": "default", "windows": ["main"], "local": true,
  //    "permissions": ["fs:allow-write-text-file", ...,
  //                    {"identifier": "opener:allow-open-url",
  //                     "allow": [{"url": "mailto:*"}, ...]}]}
  // "<plugin>:allow-<command with dashes>" admits "plugin:<plugin>|<command_with_underscores>".
  // `local_origins` are the origins that count as local (the embedded page; the development
  // server in a development build).
  static Result<PermissionAuthority> from_capability(std::string_view capability_json,
                                                     std::vector<std::string> local_origins);

  bool is_local_origin(std::string_view origin) const;
  // Steps 1 and 2: an entry for `command` ("plugin:fs|write_text_file"), a local origin and a
  // window matching a pattern of the grant.
  Result<void> admit(std::string_view command, const CallOrigin& from) const;
  // Step 3 for the opener: the address matches one of the opener's patterns.
  bool opener_allows(std::string_view url) const;

  std::size_t entry_count() const noexcept { return commands_.size(); }
  const std::vector<std::string>& commands() const noexcept { return ordered_; }
  const std::vector<std::string>& opener_patterns() const noexcept { return opener_allow_; }

 private:
  std::unordered_set<std::string> commands_;
  std::vector<std::string> ordered_;
  std::vector<std::string> windows_;
  std::vector<std::string> local_origins_;
  std::vector<std::string> opener_allow_;
};

// A glob with "*" (any run of characters) and "?" (one character).
bool wildcard_match(std::string_view pattern, std::string_view text) noexcept;

}  // namespace kestrilo::shell
