#pragma once
// Fixtures shared by the updater's tests: temporary folders, files, programs and packages.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kestrilo::updater::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The bytes of a real x86-64 program that ends with `exit_code` 0 or 1 (the system's true
// and false).
std::string program_bytes(bool succeeds);

// A tar.gz archive (made with the tar command) holding `files` (name -> bytes) under `dir`.
std::string tar_gz(const std::filesystem::path& work, const std::string& dir,
                   const std::vector<std::pair<std::string, std::string>>& files);

// Runs the program at `path` and answers its exit status.
int run_program(const std::filesystem::path& path);

}  // namespace kestrilo::updater::testing
