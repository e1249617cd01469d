#include <windows.h>

#include "kestrilo/platform/text.hpp"
#include "platform_test_support.hpp"

namespace kestrilo::platform {

namespace testing_support {
void set_env(const std::string& name, const std::optional<std::string>& value) {
  const std::u16string wide_name = utf8_to_utf16(name);
  const auto* n = reinterpret_cast<const wchar_t*>(wide_name.c_str());
  if (value) {
    const std::u16string wide_value = utf8_to_utf16(*value);
    SetEnvironmentVariableW(n, reinterpret_cast<const wchar_t*>(wide_value.c_str()));
  } else {
    SetEnvironmentVariableW(n, nullptr);
  }
}
// The registry and the known folders belong to the Wine prefix, which the run makes afresh.
void isolate_user_folders(const std::filesystem::path&) {}
}  // namespace testing_support

}  // namespace kestrilo::platform
