#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kestrilo/build_settings/build_settings.hpp"
#include "kestrilo/platform/environment.hpp"
#include "kestrilo/platform/known_folders.hpp"

namespace kestrilo::platform {
namespace {

namespace fs = std::filesystem;

Result<fs::path> home_dir() {
  if (auto home = environment_variable("HOME"); home && !home->empty()) {
    return fs::path(*home);
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) return os_error(rc);
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return Error{"no home folder is known for the current user", std::nullopt};
  }
  return fs::path(found->pw_dir);
}

// An XDG base folder: the variable when it holds an absolute path, else `fallback` under home.
Result<fs::path> xdg_dir(const char* variable, const char* fallback) {
  if (auto value = environment_variable(variable); value && fs::path(*value).is_absolute()) {
    return fs::path(*value);
  }
  auto home = home_dir();
  if (!home) return home.error();
  return *home / fallback;
}

Result<fs::path> with_identifier(Result<fs::path> base) {
  if (!base) return base.error();
  return *base / std::string(build_settings::identifier);
}

// The folder the temporary files go to, as the environment names it.
fs::path temporary_folder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : base;
}

// Whether `dir` will do as the user's runtime folder: a folder (a link to one counts as the
// folder), owned by the user and closed to everybody else.
bool usable_runtime_folder(const fs::path& dir) {
  struct stat info {};
  return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
         (info.st_mode & 077) == 0;
}

}  // namespace

Result<fs::path> executable_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error(ec.value());
  return path;
}

Result<fs::path> executable_dir() {
  auto exe = executable_path();
  if (!exe) return exe.error();
  return exe->parent_path();
}

Result<fs::path> user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> user_local_data_dir() { return user_data_dir(); }

fs::path user_runtime_dir_name(std::string_view prefix) {
  if (auto value = environment_variable("XDG_RUNTIME_DIR");
      value && fs::path(*value).is_absolute()) {
    return fs::path(*value);
  }
  return temporary_folder() / private_folder_name(prefix);
}

Result<fs::path> user_runtime_dir(std::string_view prefix) {
  // A session variable that outlived its folder, or that another user's session handed down
  // (after su), names a folder that is not the user's: the private folder stands in for it.
  if (auto value = environment_variable("XDG_RUNTIME_DIR");
      value && fs::path(*value).is_absolute() && usable_runtime_folder(*value)) {
    return fs::path(*value);
  }
  return private_folder_in(temporary_folder(), prefix);
}

std::string private_folder_name(std::string_view prefix) {
  return std::string(prefix) + "-" + std::to_string(getuid());
}

Result<fs::path> private_folder_in(const fs::path& base, std::string_view prefix) {
  const uid_t uid = getuid();
  const fs::path dir = base / private_folder_name(prefix);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_os_error();
  // Someone else may have made the folder first: it must be a real folder, ours, closed to
  // everybody else.
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0) return last_os_error();
  if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 077) != 0) {
    return Error{
        "the runtime folder " + dir.string() + " is not a private folder of the current user",
        std::nullopt};
  }
  return dir;
}

Result<fs::path> system_folder() {
  return Error::not_supported("the system folder is known only on Windows");
}

Result<fs::path> app_data_dir() { return with_identifier(user_data_dir()); }
Result<fs::path> app_config_dir() { return with_identifier(user_config_dir()); }
Result<fs::path> app_local_data_dir() { return with_identifier(user_local_data_dir()); }

}  // namespace kestrilo::platform
