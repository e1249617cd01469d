// The real program as separate processes on the headless backend: deep links through both
// roads, the single-instance hand-over under every timing, checks side by side, the exit codes
// and how soon the process ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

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

  fs::path socket() const {
    return root_ / "runtime" / "com.orvalis.kestrilo.single-instance.sock";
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

  // Whether the process `pid` holds `file` open, waiting for it at most `limit`.
  static bool holds_open(pid_t pid, const fs::path& file, std::chrono::milliseconds limit) {
    const fs::path wanted = fs::weakly_canonical(file);
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::error_code error;
      for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
        std::error_code unreadable;
        if (fs::read_symlink(it->path(), unreadable) == wanted) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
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

TEST_F(ProgramProcess, StaleSocketOfADeadInstanceDoesNotStopTheNextStart) {
  {
    ProgramRun dead = program("dead");
    dead.start({}, env(dead, {"KESTRILO_HEADLESS_SCRIPT="}));
    // no script: the program runs until it is killed, leaving its socket file behind
    ASSERT_TRUE(
        wait_for_file(root_ / "runtime" / "com.orvalis.kestrilo.single-instance.sock", 20s));
    std::this_thread::sleep_for(200ms);
  }  // killed with SIGKILL here
  ProgramRun next = program("next");
  next.script({{{"invoke", "consume_pending_deep_link"}}, {{"quit", 0}}});
  next.start({"kestrilo://after"}, env(next));
  ASSERT_EQ(next.wait(), 0) << next.err();
  EXPECT_EQ(next.records().at(0)["value"], "kestrilo://after");
}

TEST_F(ProgramProcess, SocketIsPrivateToTheUser) {
  ProgramRun first = program("first");
  first.script({{{"ready_file", first.file("ready").string()}},
                {{"wait_event", "never"}, {"timeout_ms", 3000}},
                {{"quit", 0}}});
  first.start({}, env(first));
  ASSERT_TRUE(wait_for_file(first.file("ready"), 20s));
  struct stat st {};
  auto socket = root_ / "runtime" / "com.orvalis.kestrilo.single-instance.sock";
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_FALSE(fs::exists(socket));  // removed on the way out
}

TEST_F(ProgramProcess, ExitCode101WhenTheShellCannotRun) {
  // Without XDG_RUNTIME_DIR the runtime folder is kestrilo-<uid> in the temporary folder; one
  // that others may enter is refused, and the single-instance guard cannot start.
  fs::create_directories(root_ / "tmp" / ("kestrilo-" + std::to_string(::getuid())));
  fs::permissions(root_ / "tmp" / ("kestrilo-" + std::to_string(::getuid())),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
  ProgramRun open_folder = program("open_folder");
  open_folder.script({{{"quit", 0}}});
  open_folder.start({},
                    env(open_folder, {"XDG_RUNTIME_DIR=", "TMPDIR=" + (root_ / "tmp").string()}));
  EXPECT_EQ(open_folder.wait(), 101);
  EXPECT_NE(open_folder.err().find("error while running the application"), std::string::npos)
      << open_folder.err();
  EXPECT_EQ(open_folder.out().find("Resource directory"), std::string::npos);

  ProgramRun missing = program("missing");
  missing.script({{{"quit", 0}}});
  missing.start({}, env(missing, {"XDG_RUNTIME_DIR=" + (root_ / "no-such-folder").string()}));
  EXPECT_EQ(missing.wait(), 101);
  EXPECT_NE(missing.err().find("single-instance"), std::string::npos) << missing.err();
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
  // The instance holds its lock but is still starting: a launch must not take its place; it
  // hands over as soon as the socket listens.
  const fs::path lock_path = root_ / "runtime" / "com.orvalis.kestrilo.single-instance.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ProgramRun second = program("second");
  second.start({"kestrilo://early"}, env(second));
  // The launch has started up once it holds the lock file open; from then on it finds the lock
  // held and tries to hand over every few milliseconds. A launch that took the instance's place
  // would listen within the first of those tries, however slow the machine was to start it.
  ASSERT_TRUE(holds_open(second.pid(), lock_path, 20s)) << second.err();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(socket())) << "the launch took the starting instance's place";

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket().c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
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
  for (int fd : {peer, listener, lock}) ::close(fd);
  EXPECT_EQ(second.wait(10s), 0) << second.err();
  // The working folder, the program, the link: each ended by a NUL byte.
  EXPECT_EQ(message, fs::current_path().string() + '\0' + KESTRILO_PROGRAM + '\0' +
                         "kestrilo://early" + '\0');
}

TEST_F(ProgramProcess, AnInstanceThatDoesNotAnswerIsReportedNotReplaced) {
  auto first = running_instance("first");
  struct stat before {};
  ASSERT_EQ(::lstat(socket().c_str(), &before), 0);
  ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
  ProgramRun second = program("second");
  second.start({"kestrilo://while-stopped"}, env(second));
  const int code = second.wait(20s);
  ::kill(first->pid(), SIGCONT);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1) << "the second launch ran on";
  EXPECT_NE(second.err().find("did not take the hand-over within 5 s"), std::string::npos)
      << second.err();
  struct stat after {};
  ASSERT_EQ(::lstat(socket().c_str(), &after), 0) << "the live instance's socket was removed";
  EXPECT_EQ(after.st_ino, before.st_ino);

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

TEST_F(ProgramProcess, ARuntimeFolderTooDeepForASocketFallsBackToAShortPrivateOne) {
  fs::path deep = root_ / "runtime";
  while (deep.native().size() < 120) deep /= "deeper-runtime-folder";
  fs::create_directories(deep);
  fs::permissions(deep, fs::perms::owner_all);
  fs::create_directories(root_ / "tmp");
  const std::vector<std::string> extra = {"XDG_RUNTIME_DIR=" + deep.string(),
                                          "TMPDIR=" + (root_ / "tmp").string()};
  auto first = running_instance("first", extra);
  ProgramRun second = program("second");
  second.start({"kestrilo://deep"}, env(second, extra));
  EXPECT_EQ(second.wait(10s), 0) << second.err();
  EXPECT_EQ(links_heard(*first), (std::vector<std::string>{"kestrilo://deep"}));
  const fs::path folder = root_ / "tmp" / ("kestrilo-" + std::to_string(::getuid()));
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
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
