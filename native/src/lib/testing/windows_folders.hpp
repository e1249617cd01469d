// The Windows user folders that the companion host's registration writes into, pointed below
// a test's scratch folder, and the lines the setup hook prints when they are missing.
#pragma once

#include <filesystem>

#include "kestrilo/platform/text.hpp"
#include "kestrilo/test_support/scoped_env.hpp"

namespace kestrilo::test {

inline std::filesystem::path chrome_manifest_in(const std::filesystem::path& local_app_data) {
  return local_app_data / "Google/Chrome/User Data/NativeMessagingHosts" / "com.kestrilo.host.json";
}
inline std::filesystem::path firefox_manifest_in(const std::filesystem::path& app_data) {
  return app_data / "Mozilla/NativeMessagingHosts" / "com.kestrilo.host.json";
}

// LOCALAPPDATA and APPDATA set to root/local and root/roaming while this lives.
class WindowsFolders {
 public:
  explicit WindowsFolders(const std::filesystem::path& root)
      : local(root / "local"), roaming(root / "roaming") {}

  std::filesystem::path chrome_manifest() const { return chrome_manifest_in(local); }
  std::filesystem::path firefox_manifest() const { return firefox_manifest_in(roaming); }

  const std::filesystem::path local;
  const std::filesystem::path roaming;

 private:
  ScopedEnv local_env_{"LOCALAPPDATA", platform::path_to_utf8(local)};
  ScopedEnv roaming_env_{"APPDATA", platform::path_to_utf8(roaming)};
};

inline constexpr const char* kChromeHostFolderUnknown =
    "❌ Failed to install Chrome native messaging host: Failed to determine native messaging "
    "host directory\n";
inline constexpr const char* kFirefoxHostFolderUnknown =
    "⚠️ Failed to install Firefox native messaging host: Failed to determine Firefox native "
    "messaging host directory\n";

}  // namespace kestrilo::test
