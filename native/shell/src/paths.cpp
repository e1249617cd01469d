#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "kestrilo/shell/app.hpp"

namespace kestrilo::shell {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  // The XDG rules ignore relative values.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

Result<std::filesystem::path> home_relative(const char* xdg, const char* fallback) {
  if (auto p = env_path(xdg)) return *p;
  auto home = env_path("HOME");
  if (!home) return Error::not_found(std::string("neither ") + xdg + " nor HOME is set");
  return *home / fallback;
}

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

Result<std::filesystem::path> PathResolver::resource_dir() const {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return Error::not_found("cannot resolve the program's folder: " + ec.message());
  }
  return exe.parent_path();
}

Result<std::filesystem::path> PathResolver::app_data_dir() const {
  auto base = home_relative("XDG_DATA_HOME", ".local/share");
  if (!base) return base.error();
  return *base / identifier_;
}

Result<std::filesystem::path> PathResolver::app_config_dir() const {
  auto base = home_relative("XDG_CONFIG_HOME", ".config");
  if (!base) return base.error();
  return *base / identifier_;
}

Result<std::filesystem::path> PathResolver::runtime_dir() const {
  if (auto p = env_path("XDG_RUNTIME_DIR")) return *p;
  std::filesystem::path base = "/tmp";
  if (auto tmp = env_path("TMPDIR")) base = *tmp;
  const uid_t uid = ::getuid();
  std::filesystem::path dir = base / ("kestrilo-" + std::to_string(uid));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::failed("cannot create the runtime folder " + dir.string() + ": " +
                         os_error(errno));
  }
  // The folder may have been made by someone else first: it must be ours, a real folder (not a
  // link) and closed to everyone else.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return Error::failed("cannot inspect the runtime folder " + dir.string() + ": " +
                         os_error(errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    return Error::denied("the runtime folder " + dir.string() +
                         " is not a private folder of this user");
  }
  return dir;
}

}  // namespace kestrilo::shell
