#include <cstdlib>

#include "kestrilo/platform/text.hpp"
#include "platform_test_support.hpp"

namespace kestrilo::platform {

namespace testing_support {
void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
void isolate_user_folders(const std::filesystem::path& root) {
  set_env("XDG_CONFIG_HOME", (root / "config").string());
  set_env("XDG_DATA_HOME", (root / "data").string());
}
}  // namespace testing_support

}  // namespace kestrilo::platform
