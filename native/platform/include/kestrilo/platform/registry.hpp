#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrilo/platform/error.hpp"

// Keys of the current user's registry hive (HKEY_CURRENT_USER). On Windows these are the real
// registry; elsewhere a small store of our own keeps keys and their default values in a file in
// the application's configuration folder, so that the same steps run and can be inspected.
namespace kestrilo::platform {

class CurrentUserKey {
 public:
  // Creates the key named by `subkey` (backslash-separated, relative to HKEY_CURRENT_USER) with
  // every missing key on the way, or opens it when it exists: no class, non-volatile, all
  // access, default security.
  static Result<CurrentUserKey> create(std::string_view subkey);

  // Sets the key's default value (the value with the empty name) to `text` as REG_SZ.
  Result<void> set_default_value(std::string_view text);

  CurrentUserKey(CurrentUserKey&&) noexcept;
  CurrentUserKey& operator=(CurrentUserKey&&) noexcept;
  ~CurrentUserKey();  // closes the key

  struct Impl;

 private:
  explicit CurrentUserKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The default value of a key as text, nullopt when the key or its default value is missing.
// Used to inspect what the application wrote.
[[nodiscard]] Result<std::optional<std::string>> read_default_value(std::string_view subkey);

}  // namespace kestrilo::platform
