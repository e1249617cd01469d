#include "test_support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kestrilo::updater::testing {

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kestrilo-updater-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string program_bytes(bool succeeds) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    std::filesystem::path p = std::string(dir) + (succeeds ? "true" : "false");
    if (std::filesystem::exists(p)) return read_file(std::filesystem::canonical(p));
  }
  throw std::runtime_error("no true/false program on this system");
}

std::string tar_gz(const std::filesystem::path& work, const std::string& dir,
                   const std::vector<std::pair<std::string, std::string>>& files) {
  auto root = work / "tar-input";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / dir);
  std::string names;
  for (const auto& [name, bytes] : files) {
    std::filesystem::create_directories((root / dir / name).parent_path());
    write_file(root / dir / name, bytes);
    names += " '" + (std::filesystem::path(dir) / name).string() + "'";
  }
  auto archive = work / "package.tar.gz";
  std::string command = "tar -czf '" + archive.string() + "' -C '" + root.string() + "'" + names;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed");
  return read_file(archive);
}

int run_program(const std::filesystem::path& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kestrilo::updater::testing
