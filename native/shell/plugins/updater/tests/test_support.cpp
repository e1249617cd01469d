/*
 * Builds fixtures from what the system already has: program_bytes copies the system's true or
 * false program, and tar_gz stages files in a scratch folder and packs them with the tar command.
 */
#include "test_support.hpp"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "kestrilo/test_support/files.hpp"

namespace kestrilo::updater::testing {

std::string program_bytes(bool succeeds) {
  // /usr/bin is tried before /bin. canonical follows a symlink so that the real program's bytes
  // are read.
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    std::filesystem::path p = std::string(dir) + (succeeds ? "true" : "false");
    if (std::filesystem::exists(p)) return test::read_file(std::filesystem::canonical(p));
  }
  throw std::runtime_error("no true/false program on this system");
}

std::string tar_gz(const std::filesystem::path& work, const std::string& dir,
                   const std::vector<std::pair<std::string, std::string>>& files) {
  auto root = work / "tar-input";
  // The staging folder is emptied first, so files from an earlier call in the same work folder
  // stay out of this archive.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / dir);
  std::string names;
  for (const auto& [name, bytes] : files) {
    test::write_file(root / dir / name, bytes);
    names += " '" + (std::filesystem::path(dir) / name).string() + "'";
  }
  auto archive = work / "package.tar.gz";
  std::string command = "tar -czf '" + archive.string() + "' -C '" + root.string() + "'" + names;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed");
  return test::read_file(archive);
}

}  // namespace kestrilo::updater::testing
