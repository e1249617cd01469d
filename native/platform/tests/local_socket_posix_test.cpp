// The channel between processes of one user: one holder of a lock file at a time, and a socket
// beside it that carries a message each way and takes its file away only while it is its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/platform/local_socket.hpp"
#include "kestrilo/platform/process.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Deadline soon() { return std::chrono::steady_clock::now() + 5s; }

TEST(FileLockPosix, OneHolderAtATimeAndFreeWhenItGoes) {
  const test::TempFolder dir("kestrilo-socket");
  auto first = FileLock::open(dir.path() / "x.lock");
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = FileLock::open(dir.path() / "x.lock");
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(first->try_lock().value(), true);
  EXPECT_EQ(second->try_lock().value(), false);
  { auto gone = std::move(first).value(); }
  EXPECT_EQ(second->try_lock().value(), true);

  fs::create_symlink(dir.path() / "x.lock", dir.path() / "link.lock");
  auto linked = FileLock::open(dir.path() / "link.lock");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().text().rfind("open " + (dir.path() / "link.lock").string() + ": ", 0),
            0u)
      << linked.error().text();
  EXPECT_TRUE(linked.error().os_code.has_value());
}

TEST(LocalSocketPosix, CarriesAMessageEachWayBetweenTheSameUser) {
  const test::TempFolder dir("kestrilo-socket");
  const fs::path path = dir.path() / "x.sock";
  EXPECT_EQ(connect_local(path, soon()).outcome, ConnectOutcome::not_listening);

  auto listener = LocalListener::listen(path);
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto wake = Wakeup::create();
  ASSERT_TRUE(wake.ok());
  std::string received;
  std::thread server([&] {
    auto peer = listener->accept(*wake);
    ASSERT_TRUE(peer.has_value());
    EXPECT_TRUE(peer->peer_is_same_user());
    EXPECT_EQ(peer->read_all(received, 1 << 20, soon(), &*wake), LocalStream::ReadEnd::complete);
    EXPECT_TRUE(peer->write_all("ok", soon(), &*wake));
  });
  auto connection = connect_local(path, soon());
  ASSERT_EQ(connection.outcome, ConnectOutcome::connected);
  const std::string message("a\0b\0", 4);
  ASSERT_TRUE(connection.stream->write_all(message, soon()));
  connection.stream->shutdown_write();
  std::string answer;
  EXPECT_EQ(connection.stream->read_all(answer, 2, soon()), LocalStream::ReadEnd::complete);
  server.join();
  EXPECT_EQ(received, message);
  EXPECT_EQ(answer, "ok");

  // A reply longer than the reader takes is refused.
  std::thread again([&] {
    auto peer = listener->accept(*wake);
    ASSERT_TRUE(peer.has_value());
    EXPECT_TRUE(peer->write_all("longer", soon()));
  });
  auto second = connect_local(path, soon());
  ASSERT_EQ(second.outcome, ConnectOutcome::connected);
  std::string cut;
  EXPECT_EQ(second.stream->read_all(cut, 2, soon()), LocalStream::ReadEnd::too_long);
  again.join();

  // A notified Wakeup ends a wait for the next connection.
  std::thread waiting([&] { EXPECT_FALSE(listener->accept(*wake).has_value()); });
  wake->notify();
  waiting.join();
}

TEST(LocalSocketPosix, AListenerRemovesItsOwnSocketFileOnlyAndReplacesADeadOne) {
  const test::TempFolder dir("kestrilo-socket");
  const fs::path path = dir.path() / "x.sock";
  {
    auto listener = LocalListener::listen(path);
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    // A second listener on the same path takes the place of the first one's file.
    auto next = LocalListener::listen(path);
    ASSERT_TRUE(next.ok()) << next.error().text();
    { auto first = std::move(listener).value(); }
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << "the first removed the second's socket";
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fits_socket_address(path));
  EXPECT_FALSE(fits_socket_address(dir.path() / std::string(200, 'x')));
}

TEST(FileSystemPosix, ReplaceFilePutsTheNewFileInTheOldOnesPlace) {
  const test::TempFolder dir("kestrilo-socket");
  ASSERT_TRUE(write_file(dir.path() / "new", "new").ok());
  ASSERT_TRUE(write_file(dir.path() / "old", "old").ok());
  ASSERT_TRUE(replace_file(dir.path() / "new", dir.path() / "old").ok());
  EXPECT_EQ(read_text_file(dir.path() / "old").value(), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
  auto missing = replace_file(dir.path() / "none", dir.path() / "old");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code, std::optional<int>(2));
  flush_folder(dir.path());
  flush_folder(dir.path() / "none");  // nothing to flush, and no failure
}

TEST(ProcessPosix, ArgumentsAreTheCommandLineAndAFailedReplacementSaysWhy) {
  const auto args = process_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args.front().find("kestrilo_platform_tests"), std::string::npos) << args.front();
  const Error failed = replace_process("/nonexistent/program", {"/nonexistent/program"});
  EXPECT_EQ(failed.os_code, std::optional<int>(2));
}

}  // namespace
}  // namespace kestrilo::platform
