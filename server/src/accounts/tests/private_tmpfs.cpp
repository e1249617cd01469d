/*
 * Mounts a size-limited tmpfs over a test folder inside a mount namespace of the calling thread's
 * own, then lets the test exhaust it or freeze it. enter_private_namespace runs once per thread
 * and makes every mount private, so later mounts stay in that namespace. fill takes every free
 * byte with a filler file, and unfill deletes that file. set_read_only stacks a read-only bind
 * mount over the folder. The destructor detaches that layer first when present, then the tmpfs
 * itself.
 */
#include "private_tmpfs.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kestrilo::accounts::testing {
namespace {

std::runtime_error failure(const std::string& what) {
  // errno is read when failure() is called, so it must be called straight after the failing system
  // call, before anything else can change errno.
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// One namespace for the thread, made on first use.
void enter_private_namespace() {
  // unshare(CLONE_NEWNS) moves only the calling thread, so the flag is per thread. Any other
  // thread has to enter a namespace of its own.
  thread_local bool entered = false;
  if (entered) return;
  if (::unshare(CLONE_NEWNS) != 0) throw failure("cannot make a mount namespace");
  // Without recursive MS_PRIVATE, shared mount propagation could carry the tmpfs into the
  // namespace the process started in.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    throw failure("cannot make the mounts private");
  }
  entered = true;
}

}  // namespace

std::optional<std::string> PrivateTmpfs::unavailable() {
  if (::geteuid() != 0) return "mounting a tmpfs needs root";
  try {
    // Besides reporting a reason, this call already enters the namespace. The constructor's later
    // call on the same thread then returns at once.
    enter_private_namespace();
  } catch (const std::exception& error) {
    return error.what();
  }
  return std::nullopt;
}

PrivateTmpfs::PrivateTmpfs(std::filesystem::path folder, std::uint64_t bytes)
    : folder_(std::move(folder)), filler_(folder_ / "filler") {
  enter_private_namespace();
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    throw failure("cannot mount a tmpfs on " + folder_.string());
  }
}

PrivateTmpfs::~PrivateTmpfs() {
  if (read_only_) ::umount2(folder_.c_str(), MNT_DETACH);
  ::umount2(folder_.c_str(), MNT_DETACH);
}

void PrivateTmpfs::fill() {
  const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw failure("cannot create " + filler_.string());
  // Big pieces first, then ever smaller ones, until not one byte more fits.
  const std::vector<char> block(1 << 16, 'x');
  // The piece size halves from 65536 down to 1. Each size is written until a write comes back
  // short or fails, so the final single-byte writes take the last free bytes.
  for (std::size_t piece = block.size(); piece > 0; piece /= 2) {
    while (::write(fd, block.data(), piece) == static_cast<ssize_t>(piece)) {
    }
  }
  ::close(fd);
}

void PrivateTmpfs::unfill() { std::filesystem::remove(filler_); }

void PrivateTmpfs::set_read_only(bool read_only) {
  if (read_only == read_only_) return;
  if (read_only) {
    // A bind mount of its own, so that remounting it read-only leaves the tmpfs beneath, and the
    // files the program holds open there, as they are.
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      throw failure("cannot bind " + folder_.string());
    }
    // A bind mount does not take MS_RDONLY when it is first created. Only this second call, a
    // remount with MS_BIND, makes the view read-only.
    if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
        0) {
      throw failure("cannot make " + folder_.string() + " read-only");
    }
  } else if (::umount2(folder_.c_str(), MNT_DETACH) != 0) {
    throw failure("cannot take the read-only view off " + folder_.string());
  }
  read_only_ = read_only;
}

}  // namespace kestrilo::accounts::testing
