/*
 * Google Test cases that check how the POSIX platform layer behaves at its edges. They cover
 * environment text, path joining, XDG and runtime folders, following links, replacing files, new
 * threads, console writes to a closed pipe and a damaged registry store. Several tests change
 * process-wide state, such as environment variables, umask, resource limits, signal handlers or
 * standard output. They restore it through scoped helpers, or before the assertions that could end
 * the test early, so later tests see the process as it was.
 */
#include "platform_test_support.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>

#include "kestrilo/platform/console.hpp"
#include "kestrilo/platform/environment.hpp"
#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/platform/known_folders.hpp"
#include "kestrilo/platform/registry.hpp"
#include "kestrilo/platform/text.hpp"
#include "kestrilo/platform/thread.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/scoped_env.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::platform {

namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

TEST(EnvironmentPosix, AValueThatIsNotUtf8CountsAsAbsent) {
  // Byte 0xFF never occurs in UTF-8, so the value cannot be decoded and counts as no value.
  const ScopedEnv variable("KESTRILO_TEST_VAR", "a\xFFz");
  EXPECT_EQ(environment_variable("KESTRILO_TEST_VAR"), std::nullopt);
}

TEST(JoinPathPosix, SlashRules) {
  struct Case {
    const char* folder;
    const char* piece;
    const char* joined;
  };
  // A trailing slash on the folder is not doubled, and an empty folder yields the piece alone.
  // Neither "C:" nor a backslash is treated as special.
  const Case cases[] = {
      {"/home/u", "Google/Chrome/User Data", "/home/u/Google/Chrome/User Data"},
      {"/home/u/", "x", "/home/u/x"},
      {"", "Microsoft", "Microsoft"},
      {"rel", "x", "rel/x"},
      {"C:", "x", "C:/x"},  // no drives here
      {"a\\b", "c", "a\\b/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_path(c.folder, c.piece).native(), c.joined) << c.folder << " + " << c.piece;
  }
}

TEST(KnownFoldersPosix, XdgVariablesAndTheirDefaults) {
  const ScopedEnv home("HOME", "/home/someone");
  ScopedEnv data("XDG_DATA_HOME", "/x/data");
  EXPECT_EQ(user_data_dir()->native(), "/x/data");
  // Only an absolute XDG_DATA_HOME is used; anything else falls back to the default under HOME.
  data.set("relative/is/ignored");
  EXPECT_EQ(user_data_dir()->native(), "/home/someone/.local/share");
  data.unset();
  // With the variable unset, app_data_dir is the default data folder plus the application's folder
  // name.
  EXPECT_EQ(app_data_dir()->native(), "/home/someone/.local/share/com.orvalis.kestrilo");
}

TEST(KnownFoldersPosix, RuntimeFolderWithoutXdgIsPrivateAndChecked) {
  const test::TempFolder scratch("kestrilo-rt");
  const fs::path& tmp = scratch.path();
  // With XDG_RUNTIME_DIR unset, user_runtime_dir builds its folder under TMPDIR, named prefix-uid.
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  const ScopedEnv tmpdir("TMPDIR", tmp.string());
  const std::string prefix = "kestrilo-test";
  auto dir = user_runtime_dir(prefix);
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  EXPECT_EQ(*dir, tmp / (prefix + "-" + std::to_string(::getuid())));
  struct stat info {};
  ASSERT_EQ(::lstat(dir->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  // Opened up to others, or replaced by a link, it is refused.
  ::chmod(dir->c_str(), 0755);
  // After the chmod to 0755 the folder is open to others, so it is refused.
  EXPECT_FALSE(user_runtime_dir(prefix).ok());
  fs::remove(*dir);
  fs::create_directories(tmp / "elsewhere");
  ::chmod((tmp / "elsewhere").c_str(), 0700);
  // Even a private folder reached through a symlink at that path is refused.
  fs::create_directory_symlink(tmp / "elsewhere", *dir);
  EXPECT_FALSE(user_runtime_dir(prefix).ok());
}

TEST(KnownFoldersPosix, ARuntimeFolderThatIsNotTheUsersOwnGivesWayToThePrivateOne) {
  const test::TempFolder scratch("kestrilo-rt");
  const fs::path& tmp = scratch.path();
  const ScopedEnv tmpdir("TMPDIR", tmp.string());
  const std::string prefix = "kestrilo-test";
  const fs::path fallback = tmp / (prefix + "-" + std::to_string(::getuid()));
  ScopedEnv runtime("XDG_RUNTIME_DIR", (tmp / "session").string());
  fs::create_directory(tmp / "session");
  ::chmod((tmp / "session").c_str(), 0700);
  EXPECT_EQ(user_runtime_dir(prefix).value(), tmp / "session");

  struct Case {
    const char* what;
    std::function<void()> make;
  };
  // Each case makes the session folder unusable in one way. Every one must fall back to the
  // private folder rather than fail.
  const std::vector<Case> unusable = {
      {"missing", [&] { fs::remove_all(tmp / "session"); }},
      {"a file", [&] { test::write_file(tmp / "session", "x"); }},
      {"open to others",
       [&] {
         fs::create_directory(tmp / "session");
         ::chmod((tmp / "session").c_str(), 0755);
       }},
      {"another user's",
       [&] {
         fs::create_directory(tmp / "session");
         ::chmod((tmp / "session").c_str(), 0700);
         // Only root may give the folder to another owner, which is why the loop skips this case
         // for other users.
         ASSERT_EQ(::chown((tmp / "session").c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : unusable) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another user's" && ::getuid() != 0) continue;
    fs::remove_all(tmp / "session");
    c.make();
    auto dir = user_runtime_dir(prefix);
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    EXPECT_EQ(*dir, fallback);
    // The session still names the folder it named.
    EXPECT_EQ(user_runtime_dir_name(prefix), tmp / "session");
  }
  // A relative XDG_RUNTIME_DIR is ignored outright, so even user_runtime_dir_name names the
  // fallback.
  runtime.set("relative/run");
  EXPECT_EQ(user_runtime_dir(prefix).value(), fallback);
  EXPECT_EQ(user_runtime_dir_name(prefix), fallback);
  runtime.unset();
  EXPECT_EQ(user_runtime_dir_name(prefix), fallback);
}

TEST(FileAttributesPosix, FollowLinks) {
  const test::TempFolder scratch("kestrilo-link");
  const fs::path& tmp = scratch.path();
  fs::create_directories(tmp / "target");
  fs::create_directory_symlink(tmp / "target", tmp / "link");
  // A link to a path that does not exist, so following it must fail.
  fs::create_symlink(tmp / "missing", tmp / "dangling");
  auto linked = file_attributes(tmp / "link");
  ASSERT_TRUE(linked.ok());
  EXPECT_TRUE(linked->is_directory);
  EXPECT_FALSE(file_attributes(tmp / "dangling").ok());
}

// 07777 keeps the setuid, setgid and sticky bits along with the rwx bits.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(WriteFileReplacingPosix, TheNewFileTakesTheOldOnesModeOrTheProcesssDefault) {
  const test::TempFolder scratch("kestrilo-replace");
  const fs::path target = scratch.path() / "kestrilo";
  // 04755 includes the setuid bit, so the special bits must carry over too.
  for (const mode_t mode : {0750, 0604, 04755}) {
    test::write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(write_file_replacing(target, "new").ok());
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_EQ(mode_of(target), mode) << std::oct << mode;
  }
  // A file that was not there is made as any other file: 0666 less the process's mask.
  fs::remove(target);
  // umask returns the previous mask, restored right after the call so a failing assertion cannot
  // leave 027 in place.
  const mode_t mask = ::umask(027);
  const auto made = write_file_replacing(target, "first");
  ::umask(mask);
  ASSERT_TRUE(made.ok()) << made.error().text();
  // 0666 with 027 masked off: the group loses write and others lose everything, giving 0640.
  EXPECT_EQ(mode_of(target), 0640U);
}

TEST(WriteFileReplacingPosix, AWriteThatFailsLeavesTheOldFileWholeAndNoNewOne) {
  const test::TempFolder scratch("kestrilo-replace");
  const fs::path target = scratch.path() / "settings.json";
  test::write_file(target, "the old store");
  // A file-size limit below the new bytes makes the write itself fail (EFBIG), as a full disk
  // would; its signal is ignored, so the failure comes back as an error.
  rlimit saved{};
  // The old limit is saved so it can be put back before any assertion on the result.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // 4096 bytes is far below the 65536 bytes written below.
  small.rlim_cur = 4096;
  // Without SIG_IGN, passing the limit raises SIGXFSZ, whose default action ends the process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto written = write_file_replacing(target, std::string(64 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written.ok());
  // The message names the temporary file beside the target, a dot-prefixed name ending in ".new-"
  // before its suffix.
  const std::string prefix = "cannot write " + (scratch.path() / ".settings.json.new-").string();
  EXPECT_EQ(written.error().message.rfind(prefix, 0), 0U) << written.error().message;
  EXPECT_NE(written.error().text().find(": File too large (os error 27)"), std::string::npos)
      << written.error().text();
  EXPECT_EQ(test::read_file(target), "the old store");
  // Exactly one entry remains, so the temporary file is gone after the failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
}

TEST(NewThreadPosix, RunsWithTheAskedStackAndName) {
  // 8 MiB and 24 MiB; the thread may get more than it asked for, but never less.
  for (const std::size_t asked : {std::size_t{8} << 20, std::size_t{24} << 20}) {
    auto seen = run_on_new_thread("a-long-thread-name", asked, [] {
      pthread_attr_t attributes;
      EXPECT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
      std::size_t size = 0;
      pthread_attr_getstacksize(&attributes, &size);
      pthread_attr_destroy(&attributes);
      // 16 bytes hold the longest name the system keeps: 15 bytes plus the terminating NUL.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      return std::make_pair(size, std::string(name));
    });
    ASSERT_TRUE(seen.ok()) << seen.error().text();
    EXPECT_GE(seen->first, asked);
    EXPECT_EQ(seen->second, "a-long-thread-n");  // the first 15 bytes
  }
}

TEST(NewThreadPosix, AStackTheSystemRefusesIsTheSystemsErrorAndNothingRuns) {
  bool ran = false;
  // A one-byte stack is too small to be accepted, so the thread must not start and the function
  // must not run.
  auto done = run_on_new_thread("platform-test", 1, [&] { ran = true; });
  ASSERT_FALSE(done.ok());
  // Error 22 is EINVAL; the text gives the message, then the number.
  EXPECT_EQ(done.error().text(), "Invalid argument (os error 22)");
  EXPECT_FALSE(ran);
}

TEST(KnownFoldersPosix, NoSystemFolder) {
  const auto folder = system_folder();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind, ErrorKind::not_supported);
}

TEST(ErrorTextPosix, MessageThenNumber) {
  EXPECT_EQ(os_error(2).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(13).text(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace kestrilo::platform

namespace kestrilo::platform {
namespace {

// A line to a standard stream whose reader has gone is lost, and the process lives on.
TEST(ConsolePosix, ALineToAPipeNobodyReadsIsLostQuietly) {
  // The read end is closed at once, so any write to this pipe fails with a broken pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Flushing first keeps earlier buffered output from going into the pipe once it takes stdout's
  // place.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  write_line(std::cout, "nobody reads this ", 42);
  const bool failed = !std::cout.good();
  // Flushes C stdio while the pipe is still stdout; clearerr then drops the error flag this leaves
  // on the stream.
  std::fflush(stdout);
  std::clearerr(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // Resets cout's failure state so later tests can print.
  std::cout.clear();
  EXPECT_TRUE(failed);
  // The signal is neither delivered later nor left blocked.
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  sigset_t pending;
  // A SIGPIPE held back during the write would show up here as pending.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// The registry's stand-in file is read as one bounded JSON document: a damaged one is an error
// that names it and why, never a crash when the store is written back.
TEST(RegistryPosix, AStoreFileNestedTooDeepIsDamaged) {
  const test::TempFolder root("kestrilo-registry");
  const testing_support::IsolatedUserFolders folders(root.path());
  const auto folder = app_config_dir();
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(create_directory_tree(*folder).ok());
  std::string deep;
  // 100 000 nested objects, each one level deeper, closed by as many braces.
  for (int i = 0; i < 100'000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100'000, '}');
  test::write_file(*folder / "registry-hkcu.json", deep);
  // Creating a key loads the store first, so the damage is reported before anything is written
  // back.
  const auto key = CurrentUserKey::create("Software\\KestriloTests\\Deep");
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().text().find("registry-hkcu.json is damaged"), std::string::npos)
      << key.error().text();
  EXPECT_NE(key.error().text().find("nested deeper than 512 levels"), std::string::npos)
      << key.error().text();
}

}  // namespace
}  // namespace kestrilo::platform
