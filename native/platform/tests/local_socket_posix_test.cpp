// The channel between processes of one user: one holder of a name at a time, free the moment
// its holder goes however it went, nothing on disk, a message each way, and no word with a
// process of another user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/platform/local_socket.hpp"
#include "kestrilo/platform/process.hpp"
#include "kestrilo/test_support/forked_child.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Deadline soon() { return std::chrono::steady_clock::now() + 5s; }

// A name no other test of this machine uses.
std::string test_name(const test::TempFolder& scope) {
  return user_channel_name("kestrilo-test.channel", scope.path());
}

// Takes `name` and holds it for the rest of the process's life (a forked child's).
bool claim_for_good(const std::string& name) {
  static std::optional<LocalListener> held;
  auto claimed = LocalListener::claim(name);
  if (!claimed.ok() || !claimed->has_value()) return false;
  held = std::move(**claimed);
  return true;
}

using test::ForkedChild;
using test::kNobodyUser;

TEST(LocalChannelPosix, ANameHasOneHolderAtATimeAndIsFreeTheMomentItGoes) {
  const test::TempFolder scope("kestrilo-channel");
  const std::string name = test_name(scope);
  {
    auto first = LocalListener::claim(name);
    ASSERT_TRUE(first.ok()) << first.error().text();
    ASSERT_TRUE(first->has_value());
    auto second = LocalListener::claim(name);
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_FALSE(second->has_value()) << "two holders of one name";
  }
  {
    // Freed with its socket, and nothing was ever made on disk.
    auto again = LocalListener::claim(name);
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_TRUE(fs::is_empty(scope.path()));
  }

  // A holder killed outright leaves nothing behind that stops the next one.
  ForkedChild holder(std::nullopt, [&] { return claim_for_good(name); });
  ASSERT_TRUE(holder.ready());
  EXPECT_FALSE(LocalListener::claim(name)->has_value());
  EXPECT_EQ(connect_local(name, soon()).outcome, ConnectOutcome::connected);
  holder.end();
  EXPECT_TRUE(LocalListener::claim(name)->has_value());

  EXPECT_FALSE(LocalListener::claim("").ok());
  EXPECT_FALSE(LocalListener::claim(std::string(200, 'x')).ok());
}

TEST(LocalChannelPosix, NamesTellSessionsApartAndNotSpellingsOfOneFolder) {
  const std::string uid = std::to_string(::getuid());
  const std::string name = user_channel_name("base", "/run/user/1000");
  EXPECT_EQ(name.rfind("base." + uid + ".", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("base." + uid + ".").size() + 16);
  for (const char* same : {"/run/user/1000/", "/run/./user/1000", "/run/user//1000"}) {
    EXPECT_EQ(user_channel_name("base", same), name) << same;
  }
  for (const char* other : {"/run/user/1001", "/tmp/kestrilo-0", ""}) {
    EXPECT_NE(user_channel_name("base", other), name) << other;
  }
  EXPECT_LT(
      user_channel_name("com.orvalis.kestrilo.single-instance", std::string(4096, 'd')).size(),
      100u);
}

TEST(LocalChannelPosix, CarriesAMessageEachWayBetweenTheSameUser) {
  const test::TempFolder scope("kestrilo-channel");
  const std::string name = test_name(scope);
  EXPECT_EQ(connect_local(name, soon()).outcome, ConnectOutcome::not_listening);

  auto claimed = LocalListener::claim(name);
  ASSERT_TRUE(claimed.ok()) << claimed.error().text();
  ASSERT_TRUE(claimed->has_value());
  LocalListener& listener = **claimed;
  auto wake = Wakeup::create();
  ASSERT_TRUE(wake.ok());
  std::string received;
  std::thread server([&] {
    auto peer = listener.accept(*wake);
    ASSERT_TRUE(peer.has_value());
    EXPECT_TRUE(peer->peer_is_same_user());
    EXPECT_EQ(peer->read_all(received, 1 << 20, soon(), &*wake), LocalStream::ReadEnd::complete);
    EXPECT_TRUE(peer->write_all("ok", soon(), &*wake));
  });
  auto connection = connect_local(name, soon());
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
    auto peer = listener.accept(*wake);
    ASSERT_TRUE(peer.has_value());
    EXPECT_TRUE(peer->write_all("longer", soon()));
  });
  auto second = connect_local(name, soon());
  ASSERT_EQ(second.outcome, ConnectOutcome::connected);
  std::string cut;
  EXPECT_EQ(second.stream->read_all(cut, 2, soon()), LocalStream::ReadEnd::too_long);
  again.join();

  // A notified Wakeup ends a wait for the next connection.
  std::thread waiting([&] { EXPECT_FALSE(listener.accept(*wake).has_value()); });
  wake->notify();
  waiting.join();
}

TEST(LocalChannelPosix, AProcessOfAnotherUserIsNotSpokenToEitherWay) {
  if (::getuid() != 0) GTEST_SKIP() << "only root can run a process as another user";
  const test::TempFolder scope("kestrilo-channel");
  const std::string name = test_name(scope);
  {
    // Another user holds our name: no connection to it, and the name cannot be taken.
    ForkedChild squatter(kNobodyUser, [&] { return claim_for_good(name); });
    ASSERT_TRUE(squatter.ready());
    EXPECT_EQ(connect_local(name, soon()).outcome, ConnectOutcome::other_user);
    EXPECT_FALSE(LocalListener::claim(name)->has_value());
  }
  // We hold it, and another user connects: the listener sees who it is, and the caller finds a
  // holder of another user in turn.
  auto claimed = LocalListener::claim(name);
  ASSERT_TRUE(claimed.ok() && claimed->has_value());
  ForkedChild caller(kNobodyUser, [&] {
    return connect_local(name, soon()).outcome == ConnectOutcome::other_user;
  });
  ASSERT_TRUE(caller.ready());
  auto wake = Wakeup::create();
  ASSERT_TRUE(wake.ok());
  auto peer = (*claimed)->accept(*wake);
  ASSERT_TRUE(peer.has_value());
  EXPECT_FALSE(peer->peer_is_same_user());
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
