// Behaviour that every system shares; tests/platform_<system>_test.cpp hold the rest.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrilo/build_settings/build_settings.hpp"
#include "kestrilo/platform/environment.hpp"
#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/platform/known_folders.hpp"
#include "kestrilo/platform/process.hpp"
#include "kestrilo/platform/registry.hpp"
#include "kestrilo/platform/text.hpp"
#include "kestrilo/platform/thread.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/scoped_env.hpp"
#include "kestrilo/test_support/temp_folder.hpp"
#include "platform_test_support.hpp"

namespace kestrilo::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary folder; root_ is a reference into scratch_, so scratch_ must
// stay declared first, since members are built in declaration order.
class Scratch : public testing::Test {
 protected:
  test::TempFolder scratch_{"kestrilo-platform"};
  const fs::path& root_ = scratch_.path();
};

// Reading must tell a variable that is unset from one set to the empty text, and must return a
// non-ASCII UTF-8 value byte for byte.
TEST(Environment, UnsetEmptyAndSetAreTold) {
  test::ScopedEnv variable("KESTRILO_TEST_VAR", std::nullopt);
  EXPECT_EQ(environment_variable("KESTRILO_TEST_VAR"), std::nullopt);
  variable.set("");
  EXPECT_EQ(environment_variable("KESTRILO_TEST_VAR"), std::optional<std::string>(""));
  variable.set("C:\\Users\\\xC3\xA4");
  EXPECT_EQ(environment_variable("KESTRILO_TEST_VAR"),
            std::optional<std::string>("C:\\Users\\\xC3\xA4"));
}

TEST_F(Scratch, CreateDirectoriesMakesParentsAndAcceptsExisting) {
  const fs::path deep = root_ / "a" / "b" / "c";
  ASSERT_TRUE(create_directory_tree(deep).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  // A tree that already exists counts as success, so the same call can be made again without
  // checking first.
  EXPECT_TRUE(create_directory_tree(deep).ok());
}

// A plain file where a folder must go makes creation fail; the error keeps the system's code, and
// text() follows the system's message with " (os error N)" for that code.
TEST_F(Scratch, CreateDirectoriesUnderAFileFailsWithTheSystemsCause) {
  ASSERT_TRUE(write_file(root_ / "file", "x").ok());
  const auto made = create_directory_tree(root_ / "file" / "sub");
  ASSERT_FALSE(made.ok());
  ASSERT_TRUE(made.error().os_code.has_value());
  const std::string text = made.error().text();
  EXPECT_NE(text.find(" (os error " + std::to_string(*made.error().os_code) + ")"),
            std::string::npos)
      << text;
  // A position above zero means some text precedes the marker, which the previous check already
  // found.
  EXPECT_GT(text.find(" (os error"), 0U) << "the system's message comes first";
}

// The shorter second write must leave no tail of the first, and an empty write must leave a
// zero-length file rather than the old bytes.
TEST_F(Scratch, WriteFileTruncatesAndReadsBack) {
  const fs::path file = root_ / "f.json";
  ASSERT_TRUE(write_file(file, "a much longer first text").ok());
  ASSERT_TRUE(write_file(file, "short").ok());
  auto text = read_text_file(file);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "short");
  ASSERT_TRUE(write_file(file, "").ok());
  EXPECT_EQ(fs::file_size(file), 0U);
}

TEST_F(Scratch, ReadTextFileRefusesInvalidUtf8AndMissingFiles) {
  // A lone 0xFF byte appears in no valid UTF-8 text, so reading must refuse it even though the
  // file opens.
  ASSERT_TRUE(write_file(root_ / "bad", "\xFF").ok());
  EXPECT_FALSE(read_text_file(root_ / "bad").ok());
  const auto missing = read_text_file(root_ / "missing");
  ASSERT_FALSE(missing.ok());
  // 2 is the code that the Windows error test shows for a file not found.
  EXPECT_EQ(missing.error().os_code, std::optional<int>(2));
}

TEST_F(Scratch, FileAttributesSeeFilesAndFoldersAndMissNothingElse) {
  ASSERT_TRUE(write_file(root_ / "file", "").ok());
  auto file = file_attributes(root_ / "file");
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->is_directory);
  auto folder = file_attributes(root_);
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(folder->is_directory);
  EXPECT_FALSE(file_attributes(root_ / "nothing").ok());
}

// The names of the entries in `folder`.
std::vector<std::string> entries(const fs::path& folder) {
  // Only the folder's direct entries are listed, in no fixed order, so the tests compare them
  // against lists of a single name.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(path_to_utf8(entry.path().filename()));
  }
  return names;
}

TEST_F(Scratch, WriteFileReplacingMakesOrReplacesTheWholeFileAndLeavesNothingBeside) {
  const fs::path file = root_ / "store.json";
  ASSERT_TRUE(write_file_replacing(file, "a much longer first text").ok());
  EXPECT_EQ(test::read_file(file), "a much longer first text");
  // Built with an explicit length of 4 so that the leading zero byte is kept rather than ending
  // the text; the bytes show that nothing is translated on the way.
  const std::string bytes("\0\xFF\r\n", 4);
  ASSERT_TRUE(write_file_replacing(file, bytes).ok());
  EXPECT_EQ(test::read_file(file), bytes);
  ASSERT_TRUE(write_file_replacing(file, "").ok());
  EXPECT_EQ(test::read_file(file), "");
  // A single entry shows that the replacement left no temporary file beside the target.
  EXPECT_EQ(entries(root_), std::vector<std::string>{"store.json"});
}

TEST_F(Scratch, WriteFileReplacingFailsByStepLeavingTheOldFileAndNoNewOne) {
  ASSERT_TRUE(create_directory_tree(root_ / "folder" / "inside").ok());
  struct Case {
    fs::path target;
    std::string step;  // the error's message up to the system's
  };
  const Case cases[] = {
      // The folder is missing: no new file can be made.
      {root_ / "missing" / "store.json",
       "cannot write beside " + path_to_utf8(root_ / "missing" / "store.json") + ": "},
      // A folder is in the way: the new file is written whole but cannot take its place.
      {root_ / "folder", "cannot move the new file to " + path_to_utf8(root_ / "folder") + ": "},
  };
  for (const auto& c : cases) {
    const auto written = write_file_replacing(c.target, "new");
    ASSERT_FALSE(written.ok()) << c.step;
    const Error& error = written.error();
    // rfind from position 0 can match only at the start, so this checks that the message begins
    // with the step.
    EXPECT_EQ(error.message.rfind(c.step, 0), 0U) << error.message;
    EXPECT_GT(error.message.size(), c.step.size()) << "the system's message follows";
    EXPECT_TRUE(error.os_code.has_value()) << error.message;
  }
  EXPECT_TRUE(fs::is_directory(root_ / "folder" / "inside"));
  EXPECT_EQ(entries(root_), std::vector<std::string>{"folder"});
}

TEST(NewThread, AnswersTheBodysValueFromAnotherThread) {
  const auto caller = std::this_thread::get_id();
  // 1 << 20 asks for a stack of 1048576 bytes; the body compares thread ids, so the answer shows
  // which thread it ran on.
  auto answer = run_on_new_thread("platform-test", 1 << 20, [&] {
    return std::this_thread::get_id() == caller ? std::string("same") : std::string("other");
  });
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(*answer, "other");

  bool ran = false;
  // An empty name is accepted, and a body returning nothing still yields a result that reports
  // success after it has run.
  auto done = run_on_new_thread("", 1 << 20, [&] { ran = true; });
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(ran);
}

TEST(NewThread, WhatTheBodyThrowsIsThrownToTheCaller) {
  // The catch checks the message and rethrows, so EXPECT_THROW sees the original exception type
  // carried across the thread.
  EXPECT_THROW(
      {
        try {
          (void)run_on_new_thread("platform-test", 1 << 20,
                                  []() -> int { throw std::runtime_error("deep failure"); });
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "deep failure");
          throw;
        }
      },
      std::runtime_error);
  struct Unusual {};
  // A type unrelated to std::exception must come through with its own type as well.
  EXPECT_THROW((void)run_on_new_thread("platform-test", 1 << 20, [] { throw Unusual{}; }), Unusual);
}

TEST(KnownFolders, AppFoldersEndWithTheBundleIdentifier) {
  auto data = app_data_dir();
  ASSERT_TRUE(data.ok()) << data.error().text();
  EXPECT_EQ(path_to_utf8(data->filename()), build_settings::identifier);
  auto config = app_config_dir();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(path_to_utf8(config->filename()), build_settings::identifier);
  auto exe = executable_dir();
  ASSERT_TRUE(exe.ok());
  EXPECT_TRUE(fs::is_directory(*exe));
}

fs::path test_child() {
  // The helper program named by KESTRILO_TEST_CHILD is looked for beside the test executable.
  auto dir = executable_dir();
  return *dir / KESTRILO_TEST_CHILD;
}

std::string read_all(ChildProcess& child) {
  std::string out;
  char buffer[1024];
  // Reads until the child's output reports zero bytes, meaning end of stream, or until a read
  // fails; whatever came before either is returned.
  for (;;) {
    auto got = child.read_stdout(buffer, sizeof buffer);
    if (!got.ok() || *got == 0) break;
    out.append(buffer, *got);
  }
  return out;
}

TEST(ChildProcessPipes, SendsInputAndReadsOutputToItsEnd) {
  auto child = ChildProcess::spawn(test_child());
  ASSERT_TRUE(child.ok()) << child.error().text();
  std::string big(200000, 'x');  // more than a pipe buffer holds
  // A zero byte first and a 0xFF byte last check that the pipes pass binary data unchanged at both
  // ends.
  big[0] = '\0';
  big.back() = '\xFF';
  std::string received;
  // Output is drained on another thread while input is written: the child echoes what it reads,
  // and once its output pipe filled with no reader it would stop reading, so the write would never
  // finish.
  std::thread reader([&] { received = read_all(*child); });
  EXPECT_TRUE(child->write_stdin(big).ok());
  // Closing input ends the child's input stream, so the child finishes and the reader sees the end
  // of its output.
  child->close_stdin();
  reader.join();
  EXPECT_EQ(received.size(), big.size());
  EXPECT_EQ(received, big);
}

TEST(ChildProcessPipes, WritingToAChildThatIsGoneFailsQuietly) {
  auto child = ChildProcess::spawn(test_child());
  ASSERT_TRUE(child.ok());
  child->close_stdin();
  EXPECT_EQ(read_all(*child), "");  // the child has ended
  // The input pipe is closed on our side; a second write reports an error, never a signal.
  EXPECT_FALSE(child->write_stdin("late").ok());
}

TEST(ChildProcessPipes, AMissingProgramFailsWithTheSystemsCause) {
  auto child = ChildProcess::spawn(test_child().parent_path() / "no-such-program.exe");
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().os_code, std::optional<int>(2));
  EXPECT_NE(child.error().text().find(" (os error 2)"), std::string::npos);
}

// Builds on Scratch: user_folders_ is constructed after the base, so root_ already refers to a
// made folder, and key_ takes the steady clock's tick count so that each test writes keys no
// earlier run has left.
class RegistryTest : public Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    key_ = "Software\\KestriloTests\\" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  const testing_support::IsolatedUserFolders user_folders_{root_};
  std::string key_;
};

TEST_F(RegistryTest, CreateSetAndReadTheDefaultValue) {
  // A key never created reads as success with no value, not as an error.
  EXPECT_EQ(*read_default_value(key_), std::nullopt);
  {
    auto key = CurrentUserKey::create(key_ + "\\com.kestrilo.host");
    ASSERT_TRUE(key.ok()) << key.error().text();
    ASSERT_TRUE(key->set_default_value("C:\\first\\\xC3\xA4.json").ok());
  }
  {
    // Creating an existing key opens it, and setting the default again replaces the first value.
    auto key = CurrentUserKey::create(key_ + "\\com.kestrilo.host");
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->set_default_value("C:\\second.json").ok());
  }
  auto value = read_default_value(key_ + "\\com.kestrilo.host");
  ASSERT_TRUE(value.ok()) << value.error().text();
  EXPECT_EQ(*value, std::optional<std::string>("C:\\second.json"));
  // The key on the way exists too, without a default value.
  auto parent = read_default_value(key_);
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ(*parent, std::nullopt);
}

TEST_F(RegistryTest, KeyNamesIgnoreLetterCase) {
  auto key = CurrentUserKey::create(key_ + "\\Host");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->set_default_value("v").ok());
  std::string upper = key_ + "\\HOST";
  // The whole path is upper-cased, the fixed prefix included, so every part of the name is looked
  // up ignoring case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*read_default_value(upper), std::optional<std::string>("v"));
}

}  // namespace
}  // namespace kestrilo::platform
