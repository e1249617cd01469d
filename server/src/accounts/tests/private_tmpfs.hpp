// A small tmpfs for a test's data folder, so that the test can fill it up or make it read-only
// under a running program. It is mounted in a mount namespace of the calling thread's own, with
// every mount private, so nothing of it reaches the rest of the machine; programs this thread
// starts afterwards see it, and so does this thread. Needs root (CAP_SYS_ADMIN).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrilo::accounts::testing {

class PrivateTmpfs {
 public:
  // Why this process cannot mount one, or none when it can.
  static std::optional<std::string> unavailable();

  // Mounts a tmpfs of `bytes` on the existing folder `folder`; throws std::runtime_error.
  PrivateTmpfs(std::filesystem::path folder, std::uint64_t bytes);
  ~PrivateTmpfs();
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  // Takes every free byte with a file of its own, or gives them back.
  void fill();
  void unfill();
  // A read-only view over the folder: files already open for writing stay writable, as when
  // an administrator remounts a disk, and nothing new can be written. False takes it away.
  void set_read_only(bool read_only);

 private:
  std::filesystem::path folder_;
  std::filesystem::path filler_;
  bool read_only_ = false;
};

}  // namespace kestrilo::accounts::testing
