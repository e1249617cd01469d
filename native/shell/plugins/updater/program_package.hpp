#pragma once
// The Linux package: the new program itself, given either as the executable or as a
// gzip-compressed tar archive that holds it; and the atomic replacement of the running
// program's file with it.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrilo::updater {

// The largest program the updater takes out of a package.
inline constexpr std::size_t kMaxProgramBytes = std::size_t{512} << 20;

// The program's bytes: the package itself when it is an x86-64 ELF executable, else the
// archive member named `program_name` (or the archive's only regular file). Throws
// UpdateError for anything else.
std::string program_from_package(std::string_view package, std::string_view program_name);

// Writes `program` beside `target` under a temporary name with the old file's permission
// bits, flushes it to disk, renames it over `target` and flushes the folder
// (platform::write_file_replacing). The old program stays in place until the rename; on any
// failure it is left untouched. Throws UpdateError naming the step that failed and the system's
// cause; a missing `target` is refused before anything is written.
void replace_program(const std::filesystem::path& target, std::string_view program);

}  // namespace kestrilo::updater
