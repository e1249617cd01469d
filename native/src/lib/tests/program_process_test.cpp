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
  void SetUp() override {
    char name[] = "/tmp/kestrilo-process-XXXXXX";
    root_ = ::mkdtemp(name);
    test::make_user_folders(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A run of the program with its files in a folder of its own below root_.
  ProgramRun program(const std::string& name) const {
    return ProgramRun(KESTRILO_PROGRAM, root_ / name);
  }

  std::vector<std::string> env(const ProgramRun& p, const std::vector<std::string>& more = {}) {
    std::vector<std::string> e = test::headless_env(root_, p);
    e.insert(e.end(), more.begin(), more.end());  // a later entry replaces an earlier one
    return e;
  }

  static bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  fs::path root_;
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
  ASSERT_EQ(got.size(), 4u) << test::slurp(first.file("record"));
  EXPECT_EQ(got[1]["payload"], json({{"url", link}}));
  EXPECT_EQ(got[2]["value"], link);  // the newer link replaced the cold-start one
  EXPECT_EQ(got[3]["value"], nullptr);
}

TEST_F(ProgramProcess, SecondLaunchWithoutLinkEmitsNothingAndKeepsThePendingLink) {
  ProgramRun first = program("first");
  first.script({{{"listen", "deep-link:received"}},
                {{"ready_file", first.file("ready").string()}},
                {{"wait_event", "deep-link:received"}, {"timeout_ms", 1500}},
                {{"invoke", "consume_pending_deep_link"}},
                {{"quit", 0}}});
  first.start({"kestrilo://cold"}, env(first));
  ASSERT_TRUE(wait_for_file(first.file("ready"), 20s)) << first.err();
  ProgramRun second = program("second");
  second.start({"--flag"}, env(second));
  EXPECT_EQ(second.wait(10s), 0) << second.err();
  ASSERT_EQ(first.wait(), 0) << first.err();
  auto got = first.records();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], json({{"timeout", "deep-link:received"}}));
  EXPECT_EQ(got[2]["value"], "kestrilo://cold");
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
      "loop end to process exit during a check: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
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
      "on two processors, with three stalled checks: empty check's event after %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(ProgramProcess, TheExitCodeOfTheLoopEndsTheProcess) {
  ProgramRun first = program("first");
  first.script({{{"quit", 3}}});
  first.start({}, env(first));
  EXPECT_EQ(first.wait(), 3);
}

}  // namespace
}  // namespace kestrilo
