#pragma once
// The one path the fs plugin may write.

#include <filesystem>
#include <mutex>
#include <optional>

namespace kestrilo::shell {

// The path the user has just chosen in the save dialog: the only path the fs plugin writes.
// Thread-safe.
class WriteGrant {
 public:
  void grant(std::filesystem::path path);
  void clear();
  bool allows(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
};

}  // namespace kestrilo::shell
