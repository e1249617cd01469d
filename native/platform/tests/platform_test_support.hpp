#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Helpers for tests that touch the environment and the file system.
namespace kestrilo::platform::testing_support {

// Sets (or with nullopt removes) a variable of this process's environment.
void set_env(const std::string& name, const std::optional<std::string>& value);
// Points the user's data and configuration folders below `root` where the system allows it
// (elsewhere the registry and known folders belong to the Wine prefix that the run makes).
void isolate_user_folders(const std::filesystem::path& root);

// A fresh, empty folder under the temporary folder, removed with everything in it at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "kestrilo-test");
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Restores an environment variable's value when it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace kestrilo::platform::testing_support
