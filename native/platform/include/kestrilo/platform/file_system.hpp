#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

// Asks the system to write the folder's entries to the disk (after replace_file, so that the
// replacement survives a crash), as far as it can; a folder that cannot be flushed is left.
void flush_folder(const std::filesystem::path& folder);

// Appends a relative piece to a folder path by the system's rules: directly when the folder is
// empty, ends with a separator or (on Windows) is a bare drive such as "C:", else with one
// separator ("\" on Windows, "/" elsewhere) in between. The piece is kept as it is.
[[nodiscard]] std::filesystem::path join_path(const std::filesystem::path& folder,
                                              const std::filesystem::path& piece);

}  // namespace kestrilo::platform
