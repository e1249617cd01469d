#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "kestrilo/test_support/scoped_env.hpp"

// What tests of the user's folders need on each system.
namespace kestrilo::platform::testing_support {

// Points the user's data and configuration folders below `root` while it lives, where the
// system allows it (elsewhere the registry and known folders belong to the Wine prefix that the
// run makes).
class IsolatedUserFolders {
 public:
  explicit IsolatedUserFolders(const std::filesystem::path& root);
  IsolatedUserFolders(const IsolatedUserFolders&) = delete;
  IsolatedUserFolders& operator=(const IsolatedUserFolders&) = delete;

 private:
  std::vector<std::unique_ptr<test::ScopedEnv>> variables_;
};

}  // namespace kestrilo::platform::testing_support
