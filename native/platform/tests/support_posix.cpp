/*
 * Points XDG_CONFIG_HOME and XDG_DATA_HOME at folders below root; each ScopedEnv stays in the
 * vector until this object is destroyed.
 */
#include "platform_test_support.hpp"

namespace kestrilo::platform::testing_support {

IsolatedUserFolders::IsolatedUserFolders(const std::filesystem::path& root) {
  variables_.push_back(
      std::make_unique<test::ScopedEnv>("XDG_CONFIG_HOME", (root / "config").string()));
  variables_.push_back(
      std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", (root / "data").string()));
}

}  // namespace kestrilo::platform::testing_support
