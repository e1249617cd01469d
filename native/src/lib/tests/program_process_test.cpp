// The real program as separate processes on the headless backend: deep links through both
// roads, the single-instance hand-over under every timing, checks side by side, the exit codes
// and how soon the process ends.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrilo/platform/local_socket.hpp"
#include "kestrilo/test_support/forked_child.hpp"
#include "kestrilo/test_support/load_average.hpp"
#include "kestrilo/test_support/temp_folder.hpp"
#include "program_run.hpp"
#include "stalled_listener.hpp"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::ProgramRun;

class ProgramProcess : public testing::Test {
 protected:
  void SetUp() override { test::make_user_folders(root_); }

  // A run of the program with its files in a folder of its own below root_.
  ProgramRun program(const std::string& name) const {
    return ProgramRun(KESTRILO_PROGRAM, root_ / name);
  }

  std::vector<std::string> env(const ProgramRun& p, const std::vector<std::string>& more = {}) {
    std::vector<std::string> e = test::headless_env(root_, p);
    e.insert(e.end(), more.begin(), more.end());  // a later entry replaces an earlier one
    return e;
  }

  // The name that the instance of the runtime folder of headless_env holds.
  fs::path runtime() const { return root_ / "runtime"; }
  std::string instance_name(const fs::path& runtime_folder) const {
    return platform::user_channel_name("com.orvalis.kestrilo.single-instance", runtime_folder);
  }
  std::string instance_name() const { return instance_name(runtime()); }

  // Whether a socket of the machine holds the abstract name `name` now.
  static bool name_held(const std::string& name) {
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);) {
      if (line.ends_with(" @" + name)) return true;
    }
    return false;
  }

  // A first instance whose page waits for the file `stop`, listening for deep links meanwhile,
  // then records every deep-link event and quits.
  std::unique_ptr<ProgramRun> running_instance(const std::string& name,
                                               const std::vector<std::string>& extra = {}) {
    auto first = std::make_unique<ProgramRun>(KESTRILO_PROGRAM, root_ / name);
    first->script({{{"listen", "deep-link:received"}},
                   {{"ready_file", first->file("ready").string()}},
                   {{"wait_file", first->file("stop").string()}, {"timeout_ms", 60000}},
                   {{"events", "deep-link:received"}},
                   {{"quit", 0}}});
    first->start({}, env(*first, extra));
    EXPECT_TRUE(wait_for_file(first->file("ready"), 20s)) << first->err();
    return first;
  }

  // Ends a running_instance and answers the links its page heard.
  static std::vector<std::string> links_heard(ProgramRun& first) {
    std::ofstream(first.file("stop")).put('\n');
    EXPECT_EQ(first.wait(), 0) << first.err();
    std::vector<std::string> links;
    for (const auto& line : first.records()) {
      if (line.contains("payloads")) {
        for (const auto& payload : line["payloads"]) links.push_back(payload["url"]);
      }
    }
    return links;
  }

  static bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Whether the main thread of the process `pid` comes to sleep within `limit` (a nanosleep
  // or clock_nanosleep call, as it makes between two tries of a hand-over).
  static bool comes_to_sleep(pid_t pid, std::chrono::milliseconds limit) {
    const std::string syscall = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                                "/syscall";
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::ifstream in(syscall);
      long number = -1;
      if (in >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep)) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  const test::TempFolder folder_{"kestrilo-process"};
  const fs::path root_ = folder_.path();
};

TEST_F(ProgramProcess, ColdStartLinkIsTakenOnceAndOnlyTheFirstCounts) {
  ProgramRun first = program("first");
  first.script({{{"invoke", "consume_pending_deep_link"}},
                {{"invoke", "consume_pending_deep_link"}},
                {{"quit", 0}}});
  first.start({"Kestrilo://no", "kestrilo://main/account", "kestrilo://second"}, env(first));
  ASSERT_EQ(first.wait(), 0) << first.err();
  auto got = first.records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["value"], "kestrilo://main/account");
  EXPECT_EQ(got[1]["value"], nullptr);
  EXPECT_NE(first.out().find("Resource directory: \""), std::string::npos) << first.out();
}

TEST_F(ProgramProcess, NoLinkOnTheCommandLineLeavesTheStateEmpty) {
  ProgramRun first = program("first");
  first.script({{{"invoke", "consume_pending_deep_link"}}, {{"quit", 0}}});
  first.start({" kestrilo://x", "kestrilo:/x"}, env(first));
  ASSERT_EQ(first.wait(), 0) << first.err();
  auto got = first.records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["value"], nullptr);
}

TEST_F(ProgramProcess, SecondLaunchHandsItsLinkToTheRunningInstanceAndExitsZero) {
  ProgramRun first = program("first");
  first.script({{{"listen", "deep-link:received"}},
                {{"ready_file", first.file("ready").string()}},
                {{"wait_event", "deep-link:received"}, {"timeout_ms", 20000}},
                {{"invoke", "consume_pending_deep_link"}},
                {{"invoke", "consume_pending_deep_link"}},
                {{"quit", 0}}});
  first.start({"kestrilo://cold"}, env(first));
  ASSERT_TRUE(wait_for_file(first.file("ready"), 20s)) << first.err();

  ProgramRun second = program("second");
  second.script({{{"quit", 7}}});  // must never run: the second process ends first
  const std::string link = "kestrilo://a%20b/ x";
  second.start({"--flag", link, "kestrilo://other"}, env(second));
  EXPECT_EQ(second.wait(10s), 0) << second.err();
  EXPECT_EQ(second.out().find("Resource directory"), std::string::npos) << second.out();
  EXPECT_FALSE(fs::exists(second.file("record")));

  ASSERT_EQ(first.wait(), 0) << first.err();
  auto got = first.records();
  ASSERT_EQ(got.size(), 4u) << test::read_file_if_present(first.file("record"));
  EXPECT_EQ(got[1]["payload"], json({{"url", link}}));
  EXPECT_EQ(got[2]["value"], link);  // the newer link replaced the cold-start one
  EXPECT_EQ(got[3]["value"], nullptr);
}

TEST_F(ProgramProcess, SecondLaunchWithoutLinkEmitsNothingAndKeepsThePendingLink) {
  ProgramRun first = program("first");
  // The page waits until the second launch has ended, however long its start takes, then
  // gives an event that should not come the time to come all the same.
  first.script({{{"listen", "deep-link:received"}},
                {{"ready_file", first.file("ready").string()}},
                {{"wait_file", first.file("handed").string()}, {"timeout_ms", 30000}},
                {{"wait_event", "deep-link:received"}, {"timeout_ms", 1500}},
                {{"invoke", "consume_pending_deep_link"}},
                {{"quit", 0}}});
  first.start({"kestrilo://cold"}, env(first));
  ASSERT_TRUE(wait_for_file(first.file("ready"), 20s)) << first.err();
  ProgramRun second = program("second");
  second.start({"--flag"}, env(second));
  EXPECT_EQ(second.wait(20s), 0) << second.err();
  std::ofstream(first.file("handed")).put('\n');
  ASSERT_EQ(first.wait(), 0) << first.err();
  auto got = first.records();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], json({{"timeout", "deep-link:received"}}));
  EXPECT_EQ(got[3]["value"], "kestrilo://cold");
}

TEST_F(ProgramProcess, AKilledInstanceLeavesNothingThatStopsTheNextStart) {
  {
    ProgramRun dead = program("dead");
    dead.start({}, env(dead, {"KESTRILO_HEADLESS_SCRIPT="}));
    // no script: the program runs until it is killed
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         !name_held(instance_name()) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(name_held(instance_name())) << dead.err();
    std::this_thread::sleep_for(200ms);
  }  // killed with SIGKILL here
  ProgramRun next = program("next");
  next.script({{{"invoke", "consume_pending_deep_link"}}, {{"quit", 0}}});
  next.start({"kestrilo://after"}, env(next));
  ASSERT_EQ(next.wait(), 0) << next.err();
  EXPECT_EQ(next.records().at(0)["value"], "kestrilo://after");
}

// Connects to the abstract name `name` as whatever user runs this, hands `message` over as a
// start does and answers what came back (nothing within 10 s counts as nothing).
std::string raw_hand_over(const std::string& name, const std::string& message) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0) {
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[64];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  }
  ::close(fd);
  return reply;
}

TEST_F(ProgramProcess, TheInstanceIsANameOnNoDiskAndOnlyItsOwnUserIsHeard) {
  EXPECT_FALSE(name_held(instance_name()));
  auto first = running_instance("first");
  EXPECT_TRUE(name_held(instance_name()));
  EXPECT_TRUE(fs::is_empty(runtime())) << "the instance made a file in its runtime folder";
  if (::getuid() == 0) {
    // Anyone may connect to an abstract name: a process of another user hands a link over the
    // way a start does, and is neither answered nor acted on.
    const std::string message =
        std::string("/") + '\0' + KESTRILO_PROGRAM + '\0' + "kestrilo://other-user" + '\0';
    const std::string name = instance_name();  // our user's name, not the other one's own
    test::ForkedChild other(test::kNobodyUser,
                            [&] { return raw_hand_over(name, message).empty(); });
    EXPECT_TRUE(other.ready()) << "the instance answered a process of another user";
  }
  ProgramRun second = program("second");
  second.start({"kestrilo://same-user"}, env(second));
  EXPECT_EQ(second.wait(10s), 0) << second.err();
  EXPECT_EQ(links_heard(*first), (std::vector<std::string>{"kestrilo://same-user"}));
  EXPECT_FALSE(name_held(instance_name())) << "the name outlived the instance";
}

TEST_F(ProgramProcess, TheRuntimeFolderEmptiedOrRemovedUnderTheInstanceStillLeadsToIt) {
  auto first = running_instance("first");
  // A cleaner empties the folder, or takes it away with everything in it.
  fs::remove_all(runtime());
  fs::create_directory(runtime());
  fs::permissions(runtime(), fs::perms::owner_all);
  ProgramRun emptied = program("emptied");  // no script: as an instance it would end with 1
  emptied.start({"kestrilo://emptied"}, env(emptied));
  EXPECT_EQ(emptied.wait(10s), 0) << emptied.err();
  fs::remove_all(runtime());
  ProgramRun removed = program("removed");
  removed.start({"kestrilo://removed"}, env(removed));
  EXPECT_EQ(removed.wait(10s), 0) << removed.err();
  EXPECT_EQ(links_heard(*first),
            (std::vector<std::string>{"kestrilo://emptied", "kestrilo://removed"}));
}

TEST_F(ProgramProcess, ARuntimeFolderThatIsNotTheUsersOwnGivesWayToThePrivateOne) {
  // A session variable naming a folder that is gone, one of another user's (after su), or no
  // variable at all: the program starts as usual, and a second launch hands over.
  fs::create_directories(root_ / "others");
  fs::permissions(root_ / "others", fs::perms::owner_all);
  const bool root = ::getuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((root_ / "others").c_str(), test::kNobodyUser, test::kNobodyUser), 0);
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"missing", {"XDG_RUNTIME_DIR=" + (root_ / "no-such-folder").string()}},
      {"others", {"XDG_RUNTIME_DIR=" + (root_ / "others").string()}},
      {"unset", {"XDG_RUNTIME_DIR=", "TMPDIR=" + (root_ / "tmp").string()}},
  };
  fs::create_directories(root_ / "tmp");
  for (const auto& [name, extra] : cases) {
    SCOPED_TRACE(name);
    if (name == "others" && !root) continue;
    auto first = running_instance("first-" + name, extra);
    ProgramRun second = program("second-" + name);
    second.start({"kestrilo://" + name}, env(second, extra));
    EXPECT_EQ(second.wait(10s), 0) << second.err();
    EXPECT_EQ(links_heard(*first), (std::vector<std::string>{"kestrilo://" + name}));
  }
}

TEST_F(ProgramProcess, ExitCode101WhenTheShellCannotRun) {
  // The instance's name held by a process of another user: the single-instance guard neither
  // hands over to it nor starts beside it.
  if (::getuid() != 0) GTEST_SKIP() << "only root can run a process as another user";
  const std::string name = instance_name();  // our user's name, not the squatter's own
  test::ForkedChild squatter(test::kNobodyUser, [&] {
    static std::optional<platform::LocalListener> held;
    auto claimed = platform::LocalListener::claim(name);
    if (!claimed.ok() || !claimed->has_value()) return false;
    held = std::move(**claimed);
    return true;
  });
  ASSERT_TRUE(squatter.ready());
  ProgramRun blocked = program("blocked");
  blocked.script({{{"quit", 0}}});
  blocked.start({"kestrilo://to-nobody"}, env(blocked));
  EXPECT_EQ(blocked.wait(), 101);
  EXPECT_NE(blocked.err().find("error while running the application"), std::string::npos)
      << blocked.err();
  EXPECT_NE(blocked.err().find("another user"), std::string::npos) << blocked.err();
  EXPECT_EQ(blocked.out().find("Resource directory"), std::string::npos);
}

TEST_F(ProgramProcess, WithoutADisplayTheProgramEndsWith101AndLeavesNoInstanceBehind) {
  // Started as a session without a display starts it: no backend asked for, no display, no
  // page script. It must neither run unseen nor keep later launches from opening a window.
  ProgramRun blind = program("blind");
  blind.start(
      {"kestrilo://unseen"},
      env(blind, {"KESTRILO_BACKEND=", "KESTRILO_HEADLESS_SCRIPT=", "KESTRILO_HEADLESS_RECORD="}));
  EXPECT_EQ(blind.wait(20s), 101) << blind.err();
  EXPECT_NE(blind.err().find("error while running the application: cannot open the display "
                             "(neither DISPLAY nor WAYLAND_DISPLAY is set)"),
            std::string::npos)
      << blind.err();
  EXPECT_EQ(blind.out().find("Resource directory"), std::string::npos) << blind.out();
  EXPECT_FALSE(name_held(instance_name()));

  // The next start is a first instance: it keeps its own link instead of handing it over.
  ProgramRun next = program("next");
  next.script({{{"invoke", "consume_pending_deep_link"}}, {{"quit", 0}}});
  next.start({"kestrilo://seen"}, env(next));
  ASSERT_EQ(next.wait(20s), 0) << next.err();
  ASSERT_EQ(next.records().size(), 1u);
  EXPECT_EQ(next.records().at(0)["value"], "kestrilo://seen");
}

TEST_F(ProgramProcess, ArgumentsThatAreNotTextNeverCarryALinkNorHideALaterOne) {
  const std::string bad = "kestrilo://bad\xff";
  ProgramRun cold = program("cold");
  cold.script({{{"invoke", "consume_pending_deep_link"}}, {{"quit", 0}}});
  cold.start({bad, "kestrilo://good"}, env(cold));
  ASSERT_EQ(cold.wait(), 0) << cold.err();
  EXPECT_EQ(cold.records().at(0)["value"], "kestrilo://good");

  auto first = running_instance("first");
  ProgramRun second = program("second");
  second.start({bad, "kestrilo://\xc0\xaf", "kestrilo://next"}, env(second));
  EXPECT_EQ(second.wait(10s), 0) << second.err();
  EXPECT_EQ(links_heard(*first), (std::vector<std::string>{"kestrilo://next"}));
}

TEST_F(ProgramProcess, LaunchesAtTheSameMomentEndWithOneInstance) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<ProgramRun>> runs;
    for (const char* name : {"a", "b", "c"}) {
      runs.push_back(std::make_unique<ProgramRun>(
          KESTRILO_PROGRAM, root_ / ("round" + std::to_string(round)) / name));
      runs.back()->script({{{"ready_file", runs.back()->file("ready").string()}},
                           {{"wait_file", (root_ / "stop").string()}, {"timeout_ms", 30000}},
                           {{"quit", 0}}});
    }
    for (auto& run : runs) run->start({"kestrilo://round"}, env(*run));
    // All but one hand over and end; that one is the instance and waits for the stop file.
    std::vector<bool> ended(runs.size(), false);
    for (const auto until = std::chrono::steady_clock::now() + 15s;
         std::count(ended.begin(), ended.end(), true) < 2 &&
         std::chrono::steady_clock::now() < until;) {
      for (std::size_t i = 0; i < runs.size(); ++i) {
        if (!ended[i] && runs[i]->wait(20ms) == 0) ended[i] = true;
      }
    }
    ASSERT_EQ(std::count(ended.begin(), ended.end(), true), 2) << "not all others handed over";
    auto& instance = *runs[std::find(ended.begin(), ended.end(), false) - ended.begin()];
    EXPECT_TRUE(wait_for_file(instance.file("ready"), 20s)) << instance.err();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (ended[i]) {
        EXPECT_FALSE(fs::exists(runs[i]->file("ready"))) << "it ran as an instance";
      }
    }
    std::ofstream(root_ / "stop").put('\n');
    EXPECT_EQ(instance.wait(), 0) << instance.err();
    fs::remove(root_ / "stop");
  }
}

TEST_F(ProgramProcess, ALaunchWaitsForAnInstanceThatDoesNotListenYet) {
  // The instance holds its name but is still starting: a launch must not take its place; it
  // hands over as soon as the name listens.
  const std::string name = instance_name();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), length), 0);
  ProgramRun second = program("second");
  second.start({"kestrilo://early"}, env(second));
  // The launch has come as far as the hand-over once it sleeps between two tries: it found the
  // name held and nobody listening. Only from then on does the wait below show anything,
  // however slow the machine was to start the launch; one that gave up instead of waiting
  // would be gone within it.
  ASSERT_TRUE(comes_to_sleep(second.pid(), 20s)) << second.err();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(second.wait(0ms), -1) << "the launch did not wait: " << second.err();

  ASSERT_EQ(::listen(listener, 4), 0);
  const timeval limit{10, 0};  // a launch that never comes fails the test, not hangs it
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0) << "no launch handed over";
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string message;
  char buf[4096];
  for (ssize_t n; (n = ::recv(peer, buf, sizeof buf, 0)) > 0;) message.append(buf, n);
  ASSERT_EQ(::send(peer, "ok", 2, MSG_NOSIGNAL), 2);
  for (int fd : {peer, listener}) ::close(fd);
  EXPECT_EQ(second.wait(10s), 0) << second.err();
  // The working folder, the program, the link: each ended by a NUL byte.
  EXPECT_EQ(message, fs::current_path().string() + '\0' + KESTRILO_PROGRAM + '\0' +
                         "kestrilo://early" + '\0');
}

TEST_F(ProgramProcess, AnInstanceThatDoesNotAnswerIsReportedNotReplaced) {
  auto first = running_instance("first");
  ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
  ProgramRun second = program("second");
  second.start({"kestrilo://while-stopped"}, env(second));
  const int code = second.wait(20s);
  ::kill(first->pid(), SIGCONT);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1) << "the second launch ran on";
  EXPECT_NE(second.err().find("did not take the hand-over within 5 s"), std::string::npos)
      << second.err();
  EXPECT_TRUE(name_held(instance_name())) << "the live instance lost its name";

  // Awake again, the instance takes the next launch; the one that gave up is not acted on.
  ProgramRun third = program("third");
  third.start({"kestrilo://after"}, env(third));
  EXPECT_EQ(third.wait(10s), 0) << third.err();
  EXPECT_EQ(links_heard(*first), (std::vector<std::string>{"kestrilo://after"}));
}

TEST_F(ProgramProcess, ACommandLineOverTheBoundFailsAndLeavesTheInstanceReachable) {
  auto first = running_instance("first");
  // Over the 1 MiB that a hand-over may carry, in arguments the system still accepts.
  std::vector<std::string> args(9, std::string(120 * 1024, 'x'));
  args.push_back("kestrilo://huge");
  ProgramRun huge = program("huge");
  huge.start(args, env(huge));
  EXPECT_EQ(huge.wait(10s), 101) << huge.err();
  EXPECT_NE(huge.err().find("too long to hand over"), std::string::npos) << huge.err();

  ProgramRun next = program("next");  // no script: as an instance it would end with 1
  next.start({"kestrilo://next"}, env(next));
  EXPECT_EQ(next.wait(10s), 0) << next.err();
  EXPECT_EQ(links_heard(*first), (std::vector<std::string>{"kestrilo://next"}));
}

TEST_F(ProgramProcess, ARuntimeFolderOfAnyDepthHandsOverLikeAnyOther) {
  fs::path deep = root_ / "runtime";
  while (deep.native().size() < 300) deep /= "deeper-runtime-folder";
  fs::create_directories(deep);
  fs::permissions(deep, fs::perms::owner_all);
  const std::vector<std::string> extra = {"XDG_RUNTIME_DIR=" + deep.string()};
  auto first = running_instance("first", extra);
  EXPECT_TRUE(name_held(instance_name(deep)));
  ProgramRun second = program("second");
  second.start({"kestrilo://deep"}, env(second, extra));
  EXPECT_EQ(second.wait(10s), 0) << second.err();
  EXPECT_EQ(links_heard(*first), (std::vector<std::string>{"kestrilo://deep"}));
}

TEST_F(ProgramProcess, ClosingDuringACheckEndsTheProcessAtOnce) {
  test::StalledListener stall;
  ProgramRun first = program("first");
  first.script({{{"invoke", "check_proxies_native_async"},
                 {"args",
                  {{"proxies", {stall.address()}},
                   {"protocol", "http"},
                   {"apiBaseUrl", "http://" + stall.address() + "/api"}}}},
                {{"ready_file", first.file("closing").string()}},
                {{"quit", 0}}});
  first.start({}, env(first));
  ASSERT_TRUE(wait_for_file(first.file("closing"), 20s)) << first.err();
  const auto closing = std::chrono::steady_clock::now();
  const int code = first.wait(20s);
  const auto took = std::chrono::steady_clock::now() - closing;
  EXPECT_EQ(code, 0) << first.err();
  EXPECT_LT(took, 5s) << "the process waited for the check in flight";
  std::printf(
      "loop end to process exit during a check: %lld ms (%s)\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      test::load_average_text().c_str());
}

// Holds this process, and so the programs it starts, to two processors for its lifetime.
class TwoProcessors {
 public:
  TwoProcessors() {
    CPU_ZERO(&saved_);
    ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0 && CPU_COUNT(&saved_) >= 2;
    if (!ok_) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    ok_ = ::sched_setaffinity(0, sizeof two, &two) == 0;
  }
  ~TwoProcessors() {
    if (ok_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

TEST_F(ProgramProcess, OnTwoProcessorsAnEmptyCheckDoesNotWaitForThreeStalledOnes) {
  test::StalledListener stall;
  const json stalled = {{"proxies", {stall.address()}},
                        {"protocol", "http"},
                        {"apiBaseUrl", "http://" + stall.address() + "/api"}};
  ProgramRun first = program("first");
  std::vector<json> steps = {{{"listen", "proxy-progress"}}};
  for (int i = 0; i < 3; ++i)
    steps.push_back({{"invoke", "check_proxies_native_async"}, {"args", stalled}});
  steps.push_back({{"ready_file", first.file("empty").string()}});
  steps.push_back({{"invoke", "check_proxies_native_async"},
                   {"args", {{"proxies", json::array()}, {"protocol", "http"}}}});
  steps.push_back({{"wait_event", "proxy-progress"}, {"timeout_ms", 20000}});
  steps.push_back({{"ready_file", first.file("answered").string()}});
  steps.push_back({{"quit", 0}});
  first.script(steps);
  {
    TwoProcessors two;
    if (!two.ok()) GTEST_SKIP() << "this machine does not let the test hold two processors";
    first.start({}, env(first));
  }
  ASSERT_TRUE(wait_for_file(first.file("empty"), 20s)) << first.err();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_file(first.file("answered"), 25s)) << first.err();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(first.wait(), 0) << first.err();
  const auto record = first.records();
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record.at(record.size() - 1),
            json({{"event", "proxy-progress"}, {"payload", {{"body", json::array()}}}}));
  EXPECT_LT(took, 10s);
  std::printf(
      "on two processors, with three stalled checks: empty check's event after %lld ms (%s)\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      test::load_average_text().c_str());
}

TEST_F(ProgramProcess, TheExitCodeOfTheLoopEndsTheProcess) {
  ProgramRun first = program("first");
  first.script({{{"quit", 3}}});
  first.start({}, env(first));
  EXPECT_EQ(first.wait(), 3);
}

}  // namespace
}  // namespace kestrilo
