// Whole files as a test writes and reads them: bytes in, bytes out, no newline translation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrilo::test {

// Replaces what `path` holds with `bytes`, making its missing parent folders first. Throws
// std::runtime_error naming the path when it cannot be written.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// What `path` holds. Throws std::runtime_error naming the path when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// What `path` holds, or empty text when there is no such file (yet): for files that a child
// process writes while the test looks.
std::string read_file_if_present(const std::filesystem::path& path);

}  // namespace kestrilo::test
