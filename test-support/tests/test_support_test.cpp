// The pieces that every other test stands on: what they leave behind, what reaches a child and
// what a child leaves behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "kestrilo/test_support/child_process.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/loopback_port.hpp"
#include "kestrilo/test_support/scoped_env.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// lstat so that a symbolic link is not followed; the mask keeps the permission bits and the set-id
// and sticky bits.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Whether the process runs (a zombie that waits for its parent to reap it does not).
bool process_runs(pid_t pid) {
  std::string stat;
  try {
    stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::runtime_error&) {
    return false;  // gone
  }
  // /proc/<pid>/stat reads "pid (name) state ...": the one-letter state follows the first ") ",
  // and Z and X mean the process has exited.
  const auto state = stat.find(") ");
  return state != std::string::npos && stat.at(state + 2) != 'Z' && stat.at(state + 2) != 'X';
}

TEST(TempFolder, IsPrivateUnlessToldAndGoesWithEverythingInIt) {
  fs::path kept, opened;
  {
    TempFolder folder("kestrilo-support");
    // 0755 is asked for and must come back as is, so the given mode is applied without the umask.
    TempFolder other("kestrilo-support", fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
    kept = folder.path();
    opened = other.path();
    EXPECT_NE(kept, opened);
    EXPECT_EQ(kept.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(kept.filename().string().starts_with("kestrilo-support-")) << kept;
    EXPECT_EQ(mode_of(kept), 0700u);
    EXPECT_EQ(mode_of(opened), 0755u);
    write_file(folder / "a" / "b" / "file", "x");
    fs::create_directory_symlink("/", folder / "link");  // removed, not followed
    // The moved-from folder holds an empty path, so only `moved` removes the folder at the end of
    // the block.
    TempFolder moved(std::move(folder));
    EXPECT_EQ(moved.path(), kept);
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(opened));
  // The link was deleted, not the folder it points at.
  EXPECT_TRUE(fs::exists("/"));
}

TEST(Files, WholeBytesBackAndMissingFilesNamed) {
  TempFolder folder;
  // Twelve bytes with a CR LF, a NUL and a 0xff, given with their length since the NUL would end a
  // C string.
  const std::string bytes("line\r\n\0\xff end", 12);
  write_file(folder / "new" / "folder" / "f.bin", bytes);
  EXPECT_EQ(read_file(folder / "new" / "folder" / "f.bin"), bytes);
  write_file(folder / "new" / "folder" / "f.bin", "short");
  EXPECT_EQ(read_file(folder / "new" / "folder" / "f.bin"), "short");

  EXPECT_EQ(read_file_if_present(folder / "missing"), "");
  try {
    read_file(folder / "missing");
    ADD_FAILURE() << "a missing file was read";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find((folder / "missing").string()), std::string::npos);
  }
  write_file(folder / "plain", "");
  // A file stands where a folder must be, so making the parent folders fails.
  EXPECT_THROW(write_file(folder / "plain" / "below", "x"), std::runtime_error);
}

TEST(ScopedEnv, EveryChangeIsUndoneAsItWas) {
  ::unsetenv("KESTRILO_SUPPORT_A");
  ::setenv("KESTRILO_SUPPORT_B", "before", 1);
  {
    ScopedEnv a("KESTRILO_SUPPORT_A", "one");
    ScopedEnv b("KESTRILO_SUPPORT_B", std::nullopt);
    EXPECT_STREQ(std::getenv("KESTRILO_SUPPORT_A"), "one");
    EXPECT_EQ(std::getenv("KESTRILO_SUPPORT_B"), nullptr);
    a.unset();
    EXPECT_EQ(std::getenv("KESTRILO_SUPPORT_A"), nullptr);
    // Set to empty text differs from removed: getenv gives "" and not null.
    b.set("");
    EXPECT_STREQ(std::getenv("KESTRILO_SUPPORT_B"), "");
  }
  EXPECT_EQ(std::getenv("KESTRILO_SUPPORT_A"), nullptr);
  // Restored to what it held before the first ScopedEnv, not to its last set value.
  EXPECT_STREQ(std::getenv("KESTRILO_SUPPORT_B"), "before");
  ::unsetenv("KESTRILO_SUPPORT_B");
}

TEST(ChildProcess, TakesItsEnvironmentAndSendsItsOutputWhereAsked) {
  ScopedEnv kept("KESTRILO_SUPPORT_KEPT", "kept");
  ScopedEnv removed("KESTRILO_SUPPORT_REMOVED", "here");
  const std::string show =
      "echo \"$KESTRILO_SUPPORT_KEPT|${KESTRILO_SUPPORT_REMOVED-unset}|$KESTRILO_SUPPORT_NEW\"";
  // The changes remove REMOVED, so ${...-unset} prints "unset", and set NEW twice, the later
  // winning; read fails on /dev/null, so "no-input" is printed.
  ChildProcess piped(
      {"sh", "-c", show + "; echo second; read x || echo no-input"},
      ChildOptions{.environment = {"KESTRILO_SUPPORT_REMOVED=", "KESTRILO_SUPPORT_NEW=first",
                                   "KESTRILO_SUPPORT_NEW=a=b"},
                   .capture_output = true});
  EXPECT_EQ(piped.read_line(), "kept|unset|a=b");
  EXPECT_EQ(piped.read_output(), "second\nno-input\n");
  EXPECT_EQ(piped.wait(10s), 0);

  TempFolder folder;
  ChildProcess to_files({"sh", "-c", "echo out; echo err >&2; exit 3"},
                        ChildOptions{.output_file = folder / "out", .error_file = folder / "err"});
  // The exit code comes back as given, with each stream in its own file.
  EXPECT_EQ(to_files.wait(10s), 3);
  EXPECT_EQ(read_file(folder / "out"), "out\n");
  EXPECT_EQ(read_file(folder / "err"), "err\n");
  // Files the child makes are created with mode 0600.
  EXPECT_EQ(mode_of(folder / "out"), 0600u);
  ChildProcess one_file({"sh", "-c", "echo out; echo err >&2"},
                        ChildOptions{.output_file = folder / "log", .error_file = folder / "log"});
  EXPECT_EQ(one_file.wait(10s), 0);
  // One file for both streams keeps the order in which they were written.
  EXPECT_EQ(read_file(folder / "log"), "out\nerr\n");

  ChildProcess limited({"sh", "-c", "ulimit -n; ulimit -Hn"},
                       ChildOptions{.capture_output = true, .open_file_limit = 64});
  EXPECT_EQ(limited.read_output(), "64\n64\n");
  // No newline is added to output that lacks one.
  EXPECT_EQ(command_output({"sh", "-c", "printf 'a\\nb'"}), "a\nb");
}

TEST(ChildProcess, TellsHowItEndedAndWhenItDidNot) {
  EXPECT_EQ(run_command({"true"}), 0);
  EXPECT_EQ(run_command({"sh", "-c", "exit 7"}), 7);
  ChildProcess sleeper({"sleep", "30"});
  const auto asked = std::chrono::steady_clock::now();
  // At the limit wait gives -1 and leaves the child running for the signal below.
  EXPECT_EQ(sleeper.wait(200ms), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
  sleeper.signal(SIGTERM);
  // SIGTERM ends it with 128 plus the signal's number.
  EXPECT_EQ(sleeper.wait(10s), 128 + SIGTERM);
  EXPECT_EQ(sleeper.pid(), -1);
  // Past its limit run_command returns -1 and the child is killed as the object goes.
  EXPECT_EQ(run_command({"sleep", "30"}, 100ms), -1) << "a command past its limit";

  ChildProcess silent({"sleep", "30"}, ChildOptions{.capture_output = true});
  // A child that writes nothing makes read_line throw at its limit.
  EXPECT_THROW(silent.read_line(100ms), std::runtime_error);
  try {
    ChildProcess missing({"kestrilo-no-such-program"});
    ADD_FAILURE() << "a missing program started";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("kestrilo-no-such-program"), std::string::npos);
    // The child's errno from execve reaches the message as strerror text.
    EXPECT_NE(std::string(error.what()).find("No such file"), std::string::npos) << error.what();
  }
}

TEST(ChildProcess, GoesWithEveryProcessOfItsGroup) {
  pid_t child = -1;
  pid_t grandchild = -1;
  {
    // The shell prints the background sleep's pid and then waits for it, so the shell stays alive
    // too.
    ChildProcess parent({"sh", "-c", "sleep 30 & echo $!; wait"},
                        ChildOptions{.capture_output = true});
    child = parent.pid();
    grandchild = std::stoi(parent.read_line());
    EXPECT_EQ(::getpgid(child), child) << "a group of its own";
    EXPECT_EQ(::getpgid(grandchild), child);
    ChildProcess moved(std::move(parent));
    EXPECT_EQ(moved.pid(), child);
    EXPECT_EQ(parent.pid(), -1);
  }
  // The destructor reaped the shell itself, so it is gone at once.
  EXPECT_FALSE(process_runs(child));
  // The sleep is not this process's child and is reaped by another process, so its end is awaited
  // for up to a second.
  for (int i = 0; i < 100 && process_runs(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_runs(grandchild)) << "the background process outlived its group";
}

TEST(LoopbackPort, FreeUntilSomethingListens) {
  const int port = free_loopback_port();
  EXPECT_GT(port, 0);
  // Nothing listens yet, so every connect is refused until the limit.
  EXPECT_FALSE(wait_for_loopback_port(port, 100ms));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // A listening socket completes connections through its backlog, so no accept is needed.
  EXPECT_TRUE(wait_for_loopback_port(port, 1s));
  ::close(listener);
}

}  // namespace
}  // namespace kestrilo::test
