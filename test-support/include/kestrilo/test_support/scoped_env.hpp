// One variable of this process's environment changed for a while: the value it had (or its
// absence) comes back when the object goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrilo::test {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or removes it when `value` is nullopt. Values are UTF-8 text; on
  // POSIX any bytes pass unchanged.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& value);
  void unset();

 private:
  std::string name_;
  // The value as the system keeps it (wide text on Windows), so that it comes back unchanged.
  std::optional<std::filesystem::path::string_type> saved_;
};

}  // namespace kestrilo::test
