#pragma once
// The one file the fs plugin may write.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/shell/result.hpp"

namespace kestrilo::shell {

// The file the user has just chosen in the save dialog: the only file the fs plugin writes.
// It is held as the system will open it: the folder the chosen path leads to (kept open) and the
// file's name there. A write names a path again; it reaches the chosen file only when that path,
// resolved now as the system resolves it, leads to the same folder and ends in the same name,
// and the write then goes through the folder held open. Thread-safe.
class WriteGrant {
 public:
  // Grants the file `path` names now; a path whose folder cannot be opened grants nothing.
  void grant(const std::filesystem::path& path);
  void clear();
  // Writes `bytes` to `path` (appended or as the whole file) when it reaches the granted file;
  // any other path is refused with a "denied" error and nothing is opened for writing.
  Result<void> write(const std::filesystem::path& path, std::string_view bytes, bool append) const;

 private:
  struct Chosen {
    platform::OpenFolder folder;
    std::filesystem::path name;
  };
  mutable std::mutex mutex_;
  std::optional<Chosen> chosen_;
};

}  // namespace kestrilo::shell
