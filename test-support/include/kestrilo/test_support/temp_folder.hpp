// A fresh folder of a test's own under the system's temporary folder, removed with everything
// in it when the object goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrilo::test {

class TempFolder {
 public:
  // A new, empty folder named `prefix` and a random tail. It is private to the user (mode 0700
  // where the system has modes) unless `mode` gives other permissions. Throws
  // std::runtime_error when no folder can be made.
  explicit TempFolder(const std::string& prefix = "kestrilo-test",
                      std::optional<std::filesystem::perms> mode = std::nullopt);
  ~TempFolder();
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrilo::test
