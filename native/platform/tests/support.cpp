/*
 * ScratchDir makes a uniquely named folder under the system temporary folder and removes it with
 * all its contents when destroyed. ScopedEnv sets an environment variable while remembering its
 * earlier value, which the destructor puts back.
 */
#include <atomic>
#include <chrono>
#include <system_error>

#include "kestrilo/platform/environment.hpp"
#include "platform_test_support.hpp"

namespace kestrilo::platform::testing_support {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& prefix) {
  static std::atomic<int> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  path_ = fs::temp_directory_path() /
          (prefix + "-" + std::to_string(stamp) + "-" + std::to_string(++counter));
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(environment_variable(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, saved_); }

}  // namespace kestrilo::platform::testing_support
