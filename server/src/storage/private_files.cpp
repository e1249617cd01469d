/*
 * Makes owner-only folders and files with POSIX calls; every failure becomes a
 * std::filesystem::filesystem_error carrying errno through fail.
 */
#include "storage/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrilo::storage {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

}  // namespace

void create_private_folder(const fs::path& folder) {
  if (fs::is_directory(folder)) return;
  if (folder.has_parent_path() && !folder.parent_path().empty()) {
    fs::create_directories(folder.parent_path());
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno == EEXIST && fs::is_directory(folder)) return;  // made by another process meanwhile
    fail("cannot create the folder", folder);
  }
  // The mode given to mkdir passes through the umask, which can only take rights away.
  if (::chmod(folder.c_str(), 0700) != 0) fail("cannot set the mode of", folder);
}

void make_private_file(const fs::path& file) {
  // O_CREAT without O_TRUNC: an existing file is opened as it is and never emptied, while a new
  // one gets 0600 less the umask.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create", file);
  struct stat info {};
  // fchmod runs only when group or other bits are set, and it keeps the owner's bits: 0644 becomes
  // 0600, while 0600 is left untouched.
  const bool ok = ::fstat(fd, &info) == 0 &&
                  ((info.st_mode & 077) == 0 || ::fchmod(fd, info.st_mode & 0700) == 0);
  ::close(fd);
  if (!ok) fail("cannot make private", file);
}

}  // namespace kestrilo::storage
