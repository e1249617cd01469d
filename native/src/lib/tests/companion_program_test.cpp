// The real program, started as the user's desktop starts it, on the headless backend: every
// start registers the companion host with both browsers (the registry stand-in here) and
// writes the flag; a start without LOCALAPPDATA and APPDATA says so and runs on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrilo/test_support/temp_folder.hpp"
#include "program_run.hpp"
#include "windows_folders.hpp"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Each test runs the built program at KESTRILO_PROGRAM as a separate process whose user folders
// all lie under root_, then reads back its output, its record of page calls and the files it
// wrote.
class ProgramStart : public testing::Test {
 public:
  struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
    std::vector<json> record;
  };

  // Makes the user folders plus the local and roaming folders that windows_folders() points
  // LOCALAPPDATA and APPDATA at.
  void SetUp() override {
    test::make_user_folders(root_);
    for (const char* sub : {"local", "roaming"}) fs::create_directories(root_ / sub);
    run_ = std::make_unique<test::ProgramRun>(KESTRILO_PROGRAM, root_ / "run");
    // The page invokes consume_pending_deep_link once and then quits with code 0, so a start that
    // serves the page leaves one record entry.
    run_->script({{{"invoke", "consume_pending_deep_link"}}, {{"quit", 0}}});
  }

  // Starts the program with this test's folders; `changes` set ("NAME=value") or remove
  // ("NAME=") variables.
  Outcome start(const std::vector<std::string>& changes) {
    std::vector<std::string> env = test::headless_env(root_, *run_);
    // The changes are appended after the headless defaults, so an entry such as LOCALAPPDATA=
    // comes after any base setting of that name.
    env.insert(env.end(), changes.begin(), changes.end());
    run_->start({}, env);
    Outcome outcome;
    // wait returns -1 when 60s pass without the program ending; the outcome is still filled in so
    // the later assertions show what it printed.
    outcome.exit_code = run_->wait(60s);
    if (outcome.exit_code == -1) ADD_FAILURE() << "the program did not end";
    outcome.out = run_->out();
    outcome.err = run_->err();
    outcome.record = run_->records();
    // The record file is removed so that a second start in the same test begins with an empty
    // record.
    fs::remove(run_->file("record"));
    return outcome;
  }

  json registry() const {
    const auto text = test::read_file_if_present(root_ / "config" / "com.orvalis.kestrilo" /
                                                 "registry-hkcu.json");
    // A missing registry file reads as an empty object, so a lookup or contains check on it simply
    // finds nothing.
    return text.empty() ? json::object() : json::parse(text);
  }
  fs::path flag() const { return root_ / "data" / "com.orvalis.kestrilo" / ".installed"; }
  std::vector<std::string> windows_folders() const {
    return {"LOCALAPPDATA=" + (root_ / "local").string(),
            "APPDATA=" + (root_ / "roaming").string()};
  }

  const test::TempFolder folder_{"kestrilo-companion"};
  const fs::path root_ = folder_.path();
  // Declared last so it is destroyed first, before folder_ removes the directory the run works in.
  std::unique_ptr<test::ProgramRun> run_;  // ends before its folder goes
};

std::string backslashes(std::string text) {
  for (auto& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

TEST_F(ProgramStart, WithTheWindowsFoldersBothHostsAreRegisteredAndTheFlagWritten) {
  const Outcome first = start(windows_folders());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::string resources = fs::path(KESTRILO_PROGRAM).parent_path().string();
  // Only the first line is compared: it must name the folder that holds the program as the
  // resource directory.
  EXPECT_EQ(first.out.substr(0, first.out.find('\n')), "Resource directory: \"" + resources + "\"");
  const json reg = registry();
  EXPECT_EQ(reg["Software\\Google\\Chrome\\NativeMessagingHosts\\com.kestrilo.host"][""],
            backslashes((root_ / "local").string()) +
                "\\Google\\Chrome\\User Data\\NativeMessagingHosts\\com.kestrilo.host.json");
  EXPECT_EQ(reg["Software\\Mozilla\\NativeMessagingHosts\\com.kestrilo.host"][""],
            backslashes((root_ / "roaming").string()) +
                "\\Mozilla\\NativeMessagingHosts\\com.kestrilo.host.json");
  const json chrome =
      json::parse(test::read_file_if_present(test::chrome_manifest_in(root_ / "local")));
  // The chrome manifest points at the host executable in the assets folder beside the program.
  EXPECT_EQ(chrome["path"], resources + "/assets/KestriloHost.exe");
  const json firefox =
      json::parse(test::read_file_if_present(test::firefox_manifest_in(root_ / "roaming")));
  EXPECT_EQ(firefox["allowed_extensions"], json::array({"kestrilo@orvalis.example"}));
  ASSERT_TRUE(fs::exists(flag()));
  // The flag is an empty file; only its presence matters.
  EXPECT_EQ(fs::file_size(flag()), 0U);
  ASSERT_EQ(first.record.size(), 1U) << "the page is served after the hook";

  // The next start does it all again.
  fs::remove(flag());
  const Outcome second = start(windows_folders());
  ASSERT_EQ(second.exit_code, 0);
  // The second start must print exactly what the first one printed.
  EXPECT_EQ(second.out, first.out);
  EXPECT_TRUE(fs::exists(flag()));
}

TEST_F(ProgramStart, WithoutThemTheChromeLineIsPrintedAndTheProgramRunsOn) {
  // Both variables are emptied: only the chrome line reaches stderr, and neither the flag nor the
  // firefox key appears, yet the program serves its page and exits 0.
  const Outcome outcome = start({"LOCALAPPDATA=", "APPDATA="});
  ASSERT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.err, test::kChromeHostFolderUnknown);
  EXPECT_EQ(outcome.record.size(), 1U) << "the page is still served";
  EXPECT_FALSE(fs::exists(flag()));
  EXPECT_FALSE(registry().contains("Software\\Mozilla\\NativeMessagingHosts\\com.kestrilo.host"));
}

}  // namespace
}  // namespace kestrilo
