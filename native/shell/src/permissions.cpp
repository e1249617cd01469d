/*
 * Turns a capability JSON document into a PermissionAuthority and then decides whether a command
 * call may run. from_capability accepts only local grants, keeps the window glob patterns, and
 * maps each permission identifier such as "fs:allow-write-text-file" to a command key
 * "plugin:fs|write_text_file", rejecting any key granted twice. A scope object is accepted only on
 * opener's open-url permission and adds its URL patterns. admit checks the key, then the origin
 * against the local origins, then the window against the patterns through wildcard_match;
 * opener_allows checks a URL against the scope patterns.
 */
#include "kestrilo/shell/permissions.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kestrilo::shell {
namespace {

constexpr std::string_view kAllowPrefix = "allow-";

// "fs:allow-write-text-file" -> "plugin:fs|write_text_file".
Result<std::string> command_key(std::string_view permission) {
  auto colon = permission.find(':');
  // A colon at position 0 would leave an empty plugin name, so ":allow-x" is rejected along with
  // text that has no colon.
  if (colon == std::string_view::npos || colon == 0) {
    return Error::invalid_argument("permission without a plugin: " + std::string(permission));
  }
  std::string_view plugin = permission.substr(0, colon);
  std::string_view rest = permission.substr(colon + 1);
  // "fs:allow-" passes the prefix test but names no command, which the size check catches.
  if (!rest.starts_with(kAllowPrefix) || rest.size() == kAllowPrefix.size()) {
    return Error::invalid_argument("permission is not an allow-<command>: " +
                                   std::string(permission));
  }
  std::string command(rest.substr(kAllowPrefix.size()));
  // Only the command part is rewritten; the plugin name keeps its dashes. Because of this,
  // "fs:allow-a-b" and "fs:allow-a_b" give the same key and so count as one grant.
  std::replace(command.begin(), command.end(), '-', '_');
  return "plugin:" + std::string(plugin) + "|" + command;
}

}  // namespace

// '?' matches exactly one character and '*' any run, including an empty one; there is no escape.
// Trace of "a*c" against "abc": 'a' matches, the star is recorded with mark 1, 'c' fails against
// 'b', the star then takes 'b' (t = 2), and 'c' matches, so the function returns true.
bool wildcard_match(std::string_view pattern, std::string_view text) noexcept {
  // Iterative glob with back-tracking to the last star: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first matches nothing; mark keeps the text position it started at, for
      // back-tracking.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // The last star takes one more character of the text and matching restarts right after the
      // star.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<PermissionAuthority> PermissionAuthority::from_capability(
    std::string_view capability_json, std::vector<std::string> local_origins) {
  // Parsing without exceptions: malformed text gives a discarded value instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(capability_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Error::invalid_argument("capability file is not a JSON object");
  }
  PermissionAuthority authority;
  authority.local_origins_ = std::move(local_origins);
  // A document without "local" counts as false and is rejected.
  if (!doc.value("local", false)) {
    // Only a grant for the local page exists; a remote grant would need origin patterns.
    return Error::invalid_argument("capability file grants remote pages, which is not supported");
  }
  auto windows = doc.find("windows");
  if (windows == doc.end() || !windows->is_array() || windows->empty()) {
    return Error::invalid_argument("capability file names no window");
  }
  for (const auto& w : *windows) {
    if (!w.is_string()) return Error::invalid_argument("window pattern is not a text");
    authority.windows_.push_back(w.get<std::string>());
  }
  auto permissions = doc.find("permissions");
  if (permissions == doc.end() || !permissions->is_array()) {
    return Error::invalid_argument("capability file has no permission list");
  }
  for (const auto& entry : *permissions) {
    std::string identifier;
    const nlohmann::json* scope = nullptr;
    if (entry.is_string()) {
      identifier = entry.get<std::string>();
    } else if (entry.is_object() && entry.contains("identifier") &&
               entry["identifier"].is_string()) {
      identifier = entry["identifier"].get<std::string>();
      scope = &entry;
    } else {
      return Error::invalid_argument("permission entry is neither a text nor an object");
    }
    auto key = command_key(identifier);
    if (!key) return key.error();
    // The set holds the keys for lookup; a second grant of the same key fails the whole document.
    if (!authority.commands_.insert(*key).second) {
      return Error::invalid_argument("permission granted twice: " + identifier);
    }
    authority.ordered_.push_back(*key);
    // The scope checks run after the key is recorded, but any failure returns an error, so the
    // partly filled authority is dropped.
    if (scope != nullptr) {
      if (*key != "plugin:opener|open_url") {
        return Error::invalid_argument("a scope is only known for opener:allow-open-url");
      }
      if (scope->contains("deny")) {
        return Error::invalid_argument("deny scopes are not supported");
      }
      // With no "allow" key the default empty array adds no patterns, so opener_allows then
      // returns false for every URL.
      for (const auto& allow : scope->value("allow", nlohmann::json::array())) {
        if (!allow.is_object() || !allow.contains("url") || !allow["url"].is_string()) {
          return Error::invalid_argument("opener scope entry has no url pattern");
        }
        authority.opener_allow_.push_back(allow["url"].get<std::string>());
      }
    }
  }
  return authority;
}

bool PermissionAuthority::is_local_origin(std::string_view origin) const {
  // Origins are compared as exact strings, with no pattern matching.
  return std::find(local_origins_.begin(), local_origins_.end(), origin) != local_origins_.end();
}

// The checks run in a fixed order (grant, origin, window), and the first one that fails is the one
// named in the error.
Result<void> PermissionAuthority::admit(std::string_view command, const CallOrigin& from) const {
  if (commands_.find(std::string(command)) == commands_.end()) {
    return Error::denied(std::string(command) + " not allowed: the grant has no entry for it");
  }
  if (!is_local_origin(from.origin)) {
    return Error::denied(std::string(command) + " not allowed from origin " +
                         std::string(from.origin));
  }
  bool window_matches = std::any_of(windows_.begin(), windows_.end(), [&](const auto& pattern) {
    return wildcard_match(pattern, from.window);
  });
  if (!window_matches) {
    return Error::denied(std::string(command) + " not allowed for window " +
                         std::string(from.window));
  }
  return {};
}

bool PermissionAuthority::opener_allows(std::string_view url) const {
  return std::any_of(opener_allow_.begin(), opener_allow_.end(),
                     [&](const auto& pattern) { return wildcard_match(pattern, url); });
}

}  // namespace kestrilo::shell
