/*
 * Tests register_companion_host through a helper that captures its result and both streams. The
 * tests check which steps still run after each kind of failure and whether the flag file appears.
 * The fixture places the user's folders inside a scratch folder, so a test starts without the
 * manifests, the flag or the LOCALAPPDATA folder.
 */
#include "kestrilo/host_registration/setup_steps.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "host_registration_fixture.hpp"
#include "kestrilo/host_registration/registry_entry.hpp"
#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/platform/registry.hpp"

namespace kestrilo {
namespace {

using test::ScopedEnv;
using testing_support::HostRegistrationTest;
namespace fs = std::filesystem;

class SetupStepsTest : public HostRegistrationTest {
 public:
  struct Run {
    bool ok;
    std::string out;
    std::string err;
  };
  Run run() const {
    std::ostringstream out;
    std::ostringstream err;
    const auto result = register_companion_host(shell_, out, err);
    return {result.ok(), out.str(), err.str()};
  }
  // Dereferences app_data, so it may be called only while app_data is set; the test that resets
  // app_data never calls it.
  fs::path flag() const { return *shell_.app_data / ".installed"; }
  fs::path firefox_manifest() const { return windows_.firefox_manifest(); }
};

// A second run over a flag that holds text prints the same output as the first and leaves the flag
// empty again.
TEST_F(SetupStepsTest, SuccessRegistersBothHostsAndWritesTheFlag) {
  const Run first = run();
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.err, "");
  const auto out = lines(first.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), expand("Resource directory: \"{R:d}\""));
  EXPECT_EQ(out[1].rfind("[install_native_host] host_binary_path (display): ", 0), 0U);
  EXPECT_EQ(out.back(), "[add_windows_registry_entry] registry value written successfully");
  EXPECT_TRUE(fs::exists(firefox_manifest()));
  EXPECT_TRUE(fs::exists(flag()));
  // A later start does everything again, over an existing non-empty flag.
  ASSERT_TRUE(platform::write_file(flag(), "stale").ok());
  const Run second = run();
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(fs::file_size(flag()), 0U);
}

// The only case where the hook fails. It happens before any line is printed and before any folder
// or flag is created.
TEST_F(SetupStepsTest, NoResourceFolderFailsTheHookBeforeAnyLine) {
  shell_.resources.reset();
  const Run result = run();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(local_));
  EXPECT_FALSE(fs::exists(flag()));
}

// The hook still succeeds. The three lines are the resource folder line plus the two host lines
// Chrome printed before its folder lookup failed.
TEST_F(SetupStepsTest, AChromeFailureSkipsFirefoxAndTheFlag) {
  ScopedEnv unset("LOCALAPPDATA", std::nullopt);
  const Run result = run();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.err, test::kChromeHostFolderUnknown);
  EXPECT_FALSE(fs::exists(firefox_manifest()));
  EXPECT_FALSE(fs::exists(flag()));
  EXPECT_EQ(lines(result.out).size(), 3U);  // the resource folder and the two host lines
}

// A Firefox failure is only a warning, and the flag is still written after it.
TEST_F(SetupStepsTest, AFirefoxFailureStillWritesTheFlag) {
  ScopedEnv unset("APPDATA", std::nullopt);
  const Run result = run();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.err, test::kFirefoxHostFolderUnknown);
  EXPECT_TRUE(fs::exists(flag()));
}

// A flag failure prints the warning prefix, the step's message and the shell's cause, each joined
// by ": ", on one line of the error stream.
TEST_F(SetupStepsTest, AFlagFailureIsReportedAndTheStartGoesOn) {
  shell_.app_data.reset();
  const Run result = run();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.err,
            "⚠️ Failed to mark as installed: Failed to get app data dir: "
            "data folder unknown\n");
}

// Covers three cases in turn. Missing parent folders are created. A file where a folder belongs
// fails at the folder step with a system error. A folder named like the flag fails at the flag
// write.
TEST_F(SetupStepsTest, MarkAsInstalledCreatesTheFolderAndNamesEachFailure) {
  shell_.app_data = root_ / "deep" / "er" / "com.orvalis.kestrilo";
  ASSERT_TRUE(mark_as_installed(shell_).ok());
  EXPECT_EQ(fs::file_size(flag()), 0U);

  ASSERT_TRUE(platform::write_file(root_ / "file", "").ok());
  shell_.app_data = root_ / "file" / "com.orvalis.kestrilo";
  auto folder = mark_as_installed(shell_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text().rfind("Failed to create app data dir: ", 0), 0U);
  EXPECT_NE(folder.error().text().find(" (os error "), std::string::npos);

  shell_.app_data = root_ / "flag-is-a-folder";
  fs::create_directories(*shell_.app_data / ".installed");
  auto file = mark_as_installed(shell_);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text().rfind("Failed to create flag file: ", 0), 0U);
}

}  // namespace
}  // namespace kestrilo
