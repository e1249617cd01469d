#include "platform_test_support.hpp"

namespace kestrilo::platform::testing_support {

// The registry and the known folders belong to the Wine prefix, which the run makes afresh.
IsolatedUserFolders::IsolatedUserFolders(const std::filesystem::path&) {}

}  // namespace kestrilo::platform::testing_support
