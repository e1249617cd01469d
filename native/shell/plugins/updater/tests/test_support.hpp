#pragma once
// Fixtures shared by the updater's tests: programs and packages (folders and files:
// kestrilo/test_support).

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kestrilo::updater::testing {

// The bytes of a real x86-64 program that ends with `exit_code` 0 or 1 (the system's true
// and false).
std::string program_bytes(bool succeeds);

// A tar.gz archive (made with the tar command) holding `files` (name -> bytes) under `dir`.
std::string tar_gz(const std::filesystem::path& work, const std::string& dir,
                   const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace kestrilo::updater::testing
