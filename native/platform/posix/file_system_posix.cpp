/*
 * Carries out the POSIX file-system calls on raw descriptors, each owned by an Fd that closes it
 * when dropped. write_file_replacing writes a fresh file beside the target, copies the old mode
 * onto it, flushes it, renames it over the target and then flushes the folder; any failure before
 * the rename removes the fresh file. OpenFolder keeps a folder descriptor with its device and
 * inode, writes names relative to it through openat, and compares folders by that identity.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "../common/folder_internal.hpp"
#include "../common/replacing_internal.hpp"
#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/platform/text.hpp"

namespace kestrilo::platform {
namespace {

namespace fs = std::filesystem;

// Owns one descriptor, or none when it holds a negative value; copying is barred, so only one
// owner ever closes it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Swaps rather than closes: the descriptor held before goes to `other`, which closes it when
  // destroyed, as the temporary in the attempt loop of write_file_replacing does.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now and reports a failure of the close itself (a delayed write error).
  Result<void> close() {
    // The field is cleared before closing, so the destructor never closes the same number a second
    // time, even when close fails.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return last_os_error();
    return {};
  }

 private:
  int fd_;
};

// Writes all of `bytes` to `fd`.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes; the rest goes on the next turn, and an interrupted
    // call is simply repeated.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

namespace detail {

Result<void> make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return last_os_error();
  return {};
}

bool is_missing_parent(const Error& error) { return error.os_code == ENOENT; }

bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace detail

Result<FileAttributes> file_attributes(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return last_os_error();
  return FileAttributes{S_ISDIR(info.st_mode)};
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return last_os_error();
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  // Closing here rather than in Fd's destructor lets a delayed write error become this call's
  // result.
  return fd.close();
}

Result<std::string> read_text_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_os_error();
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // The whole file is read before the check, so an invalid byte anywhere fails the call, with no
  // system error code attached.
  if (!decode_utf8(text)) return Error{"stream did not contain valid UTF-8", std::nullopt};
  return text;
}

Result<void> replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
  return {};
}

Result<void> write_file_replacing(const fs::path& target, std::string_view bytes) {
  std::optional<mode_t> mode;
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) {
    // Only the permission bits, setuid, setgid and sticky included, are kept; a target that does
    // not exist yet leaves the new file at the process default.
    mode = old.st_mode & 07777;
  } else if (errno != ENOENT) {
    return detail::failed_step("cannot read", target, last_os_error());
  }

  // Made with O_EXCL under a name of its own, so no other file is ever written through; a name
  // that is taken is followed by another. Its mode is the process's default until set below.
  fs::path temp;
  Fd fd(-1);
  // Each attempt takes a fresh name from replacement_path; after 100 names that all exist
  // (attempts 0 to 99) the call gives up with EEXIST.
  for (int attempt = 0; fd.get() < 0; ++attempt) {
    temp = detail::replacement_path(target);
    fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0 && (errno != EEXIST || attempt == 99)) {
      return detail::failed_step("cannot write beside", target, last_os_error());
    }
  }
  // From here on every failure takes the new file away (after reading the failure's errno).
  struct Removed {
    const fs::path& path;
    bool keep = false;
    // Runs on every return below; last_os_error() among each failure's arguments is evaluated
    // before this unlink can change errno.
    ~Removed() {
      if (!keep) ::unlink(path.c_str());
    }
  } removed{temp};

  if (auto written = write_all(fd.get(), bytes); !written) {
    return detail::failed_step("cannot write", temp, written.error());
  }
  if (mode && ::fchmod(fd.get(), *mode) != 0) {
    return detail::failed_step("cannot set the mode of", temp, last_os_error());
  }
  // The data must reach the disk before the rename makes the target name point at it, or a crash
  // could leave an empty or partial target.
  if (::fsync(fd.get()) != 0) return detail::failed_step("cannot flush", temp, last_os_error());
  if (auto closed = fd.close(); !closed) {
    return detail::failed_step("cannot close", temp, closed.error());
  }
  if (auto moved = replace_file(temp, target); !moved) {
    return detail::failed_step("cannot move the new file to", target, moved.error());
  }
  removed.keep = true;
  // The rename is done; a folder that cannot be flushed changes nothing of it.
  flush_folder(target.has_parent_path() ? target.parent_path() : fs::path("."));
  return {};
}

void flush_folder(const fs::path& folder) {
  // Syncing the folder makes its entries, such as a rename into it, durable; a folder that cannot
  // be opened or synced is silently passed over.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// ---- OpenFolder -------------------------------------------------------------------------------

struct OpenFolder::Impl {
  explicit Impl(int folder) : fd(folder) {}
  Fd fd;
  dev_t device = 0;
  ino_t inode = 0;
};

OpenFolder::OpenFolder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpenFolder::OpenFolder(OpenFolder&&) noexcept = default;
OpenFolder& OpenFolder::operator=(OpenFolder&&) noexcept = default;
OpenFolder::~OpenFolder() = default;

Result<OpenFolder> OpenFolder::open(const fs::path& path) {
  const fs::path folder = path.empty() ? fs::path(".") : path;
  auto impl = std::make_unique<Impl>(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  // Whichever of open or fstat failed left the errno read here.
  if (impl->fd.get() < 0 || ::fstat(impl->fd.get(), &info) != 0) {
    return detail::failed_step("open", folder, last_os_error());
  }
  impl->device = info.st_dev;
  impl->inode = info.st_ino;
  return OpenFolder(std::move(impl));
}

// Device and inode identify a folder whatever path opened it, so two different paths to one folder
// compare equal.
bool OpenFolder::same_folder(const OpenFolder& other) const {
  return impl_->device == other.impl_->device && impl_->inode == other.impl_->inode;
}

Result<void> OpenFolder::write_file(const fs::path& name, std::string_view bytes,
                                    bool append) const {
  if (!is_plain_name(name)) {
    return Error::invalid_argument("not a plain file name: " + path_to_utf8(name));
  }
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  // openat resolves the name relative to the held folder descriptor, not the working folder.
  Fd fd(::openat(impl_->fd.get(), name.c_str(), flags, 0666));
  if (fd.get() < 0) return last_os_error();
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  return fd.close();
}

}  // namespace kestrilo::platform
