#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrilo/platform/error.hpp"

// File operations whose failures carry the system's own error numbers and messages.
namespace kestrilo::platform {

struct FileAttributes {
  bool is_directory = false;
};

// Asks the file system about `path`, following symbolic links and junctions to their target.
[[nodiscard]] Result<FileAttributes> file_attributes(const std::filesystem::path& path);

// Creates `path` and every missing parent. A folder that already exists is no error.
[[nodiscard]] Result<void> create_directory_tree(const std::filesystem::path& path);

// Writes `bytes` as the whole file: created when missing, truncated when it exists.
[[nodiscard]] Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Reads the whole file, which must be UTF-8 text.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path);

// Puts the file `from` in the place of `to` in one step (both on one file system): whoever
// opens `to` finds the old file or the new one whole, never a mix or nothing. A file at `to` is
// replaced.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& from,
                                        const std::filesystem::path& to);
// Puts a file holding `bytes` in the place of `target`, so that whoever opens `target` finds
// the old file or the new one whole, even after a crash: the bytes go to a new file of a name
// of its own beside the target (".<name>.new-<random>"), which takes the target's permission
// bits when the target exists (on Windows, which has none, the access the folder hands down),
// is written whole and flushed to the disk, then takes the target's place by replace_file, and
// the folder is flushed. On failure the new file is gone and `target` is as it was. The error
// keeps the system's number, and its message names the step and the file before the system's
// message ("cannot write <new file>: No space left on device"). The steps: "cannot read
// <target>" (asking for its mode; not on Windows), "cannot write beside <target>" (making the
// new file), "cannot write", "cannot set the mode of", "cannot flush", "cannot close" (each of
// <new file>), "cannot move the new file to <target>".
[[nodiscard]] Result<void> write_file_replacing(const std::filesystem::path& target,
                                                std::string_view bytes);

// Removes from `folder` what write_file_replacing leaves behind when the process is killed
// while it writes: files named ".<name>.new-" and ten letters or digits. Only files, and only
// of that pattern; a missing folder has none. Call it where no replacement is under way (at
// start). Answers the paths removed; a file that cannot be removed is an error naming it.
[[nodiscard]] Result<std::vector<std::filesystem::path>> remove_replacement_leftovers(
    const std::filesystem::path& folder);

// Asks the system to write the folder's entries to the disk (after replace_file, so that the
// replacement survives a crash), as far as it can; a folder that cannot be flushed is left.
void flush_folder(const std::filesystem::path& folder);

// A folder held open, to write files in it by name: what a write reaches is the folder that was
// opened and compared, whatever happens to the paths that led to it (a symbolic link swapped in
// on the way moves nothing elsewhere). Not on Windows yet: there open fails as "not supported".
class OpenFolder {
 public:
  // Opens the folder that `path` reaches now, as the system resolves it when it opens a file
  // there: symbolic links and ".." in the order they stand. Errors read "open <path>: ...".
  static Result<OpenFolder> open(const std::filesystem::path& path);
  // Whether `other` is this very folder of the file system (whatever path led to each).
  [[nodiscard]] bool same_folder(const OpenFolder& other) const;
  // Writes `bytes` to the entry `name` of this folder, created when missing, truncated or
  // appended to. `name` is one plain name (no separator, not "." or ".."); a symbolic link of
  // that name is followed, as for any file the user picks.
  [[nodiscard]] Result<void> write_file(const std::filesystem::path& name, std::string_view bytes,
                                        bool append) const;

  OpenFolder(OpenFolder&&) noexcept;
  OpenFolder& operator=(OpenFolder&&) noexcept;
  ~OpenFolder();
  struct Impl;

 private:
  explicit OpenFolder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether `name` is one plain entry name of a folder: not empty, not "." or "..", without a
// separator.
[[nodiscard]] bool is_plain_name(const std::filesystem::path& name);

// Appends a relative piece to a folder path by the system's rules: directly when the folder is
// empty, ends with a separator or (on Windows) is a bare drive such as "C:", else with one
// separator ("\" on Windows, "/" elsewhere) in between. The piece is kept as it is.
[[nodiscard]] std::filesystem::path join_path(const std::filesystem::path& folder,
                                              const std::filesystem::path& piece);

}  // namespace kestrilo::platform
