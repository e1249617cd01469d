// The real program as separate processes on the headless backend: deep links through both
// roads, the single-instance hand-over and the exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<json> records(const fs::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// One run of the program with its own folders, output files and environment.
class Program {
 public:
  Program(const fs::path& root, std::string name) : dir_(root / name) {
    fs::create_directories(dir_);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv_s = {KESTRILO_PROGRAM};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& mine : env) {
        if (entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1)) {
          replaced = true;
        }
      }
      if (!replaced && !entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=")) {
        env_s.push_back(entry);
      }
    }
    for (const auto& mine : env) {
      if (!mine.ends_with("=")) env_s.push_back(mine);  // "NAME=" unsets
    }
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The exit code, or -1 when it did not end in time (it is then killed).
  int wait(std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string out() const { return slurp(dir_ / "stdout"); }
  std::string err() const { return slurp(dir_ / "stderr"); }
  fs::path file(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

class ProgramProcess : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kestrilo-process-XXXXXX";
    root_ = ::mkdtemp(name);
    for (const char* sub : {"data", "config", "runtime"}) fs::create_directories(root_ / sub);
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::string> env(const Program& p, const std::vector<std::string>& more = {}) {
    std::vector<std::string> e = {
        "KESTRILO_BACKEND=headless",
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
        "KESTRILO_HEADLESS_SCRIPT=" + p.file("script").string(),
        "KESTRILO_HEADLESS_RECORD=" + p.file("record").string(),
    };
    // a later entry replaces an earlier one of the same name
    for (const auto& m : more) {
      const std::string name = m.substr(0, m.find('=') + 1);
      std::erase_if(e, [&](const std::string& x) { return x.starts_with(name); });
      e.push_back(m);
    }
    return e;
  }

  static void script(const Program& p, const std::vector<json>& steps) {
    std::ofstream out(p.file("script"));
    for (const auto& s : steps) out << s.dump() << "\n";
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
  Program first(root_, "first");
  script(first, {{{"invoke", "consume_pending_deep_link"}},
                 {{"invoke", "consume_pending_deep_link"}},
                 {{"quit", 0}}});
  first.start({"Kestrilo://no", "kestrilo://main/account", "kestrilo://second"}, env(first));
  ASSERT_EQ(first.wait(), 0) << first.err();
  auto got = records(first.file("record"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["value"], "kestrilo://main/account");
  EXPECT_EQ(got[1]["value"], nullptr);
  EXPECT_NE(first.out().find("Resource directory: \""), std::string::npos) << first.out();
}

TEST_F(ProgramProcess, NoLinkOnTheCommandLineLeavesTheStateEmpty) {
  Program first(root_, "first");
  script(first, {{{"invoke", "consume_pending_deep_link"}}, {{"quit", 0}}});
  first.start({" kestrilo://x", "kestrilo:/x"}, env(first));
  ASSERT_EQ(first.wait(), 0) << first.err();
  auto got = records(first.file("record"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["value"], nullptr);
}

TEST_F(ProgramProcess, SecondLaunchHandsItsLinkToTheRunningInstanceAndExitsZero) {
  Program first(root_, "first");
  script(first, {{{"listen", "deep-link:received"}},
                 {{"ready_file", first.file("ready").string()}},
                 {{"wait_event", "deep-link:received"}, {"timeout_ms", 20000}},
                 {{"invoke", "consume_pending_deep_link"}},
                 {{"invoke", "consume_pending_deep_link"}},
                 {{"quit", 0}}});
  first.start({"kestrilo://cold"}, env(first));
  ASSERT_TRUE(wait_for_file(first.file("ready"), 20s)) << first.err();

  Program second(root_, "second");
  script(second, {{{"quit", 7}}});  // must never run: the second process ends first
  const std::string link = "kestrilo://a%20b/ x";
  second.start({"--flag", link, "kestrilo://other"}, env(second));
  EXPECT_EQ(second.wait(10s), 0) << second.err();
  EXPECT_EQ(second.out().find("Resource directory"), std::string::npos) << second.out();
  EXPECT_FALSE(fs::exists(second.file("record")));

  ASSERT_EQ(first.wait(), 0) << first.err();
  auto got = records(first.file("record"));
  ASSERT_EQ(got.size(), 4u) << slurp(first.file("record"));
  EXPECT_EQ(got[1]["payload"], json({{"url", link}}));
  EXPECT_EQ(got[2]["value"], link);  // the newer link replaced the cold-start one
  EXPECT_EQ(got[3]["value"], nullptr);
}

TEST_F(ProgramProcess, SecondLaunchWithoutLinkEmitsNothingAndKeepsThePendingLink) {
  Program first(root_, "first");
  script(first, {{{"listen", "deep-link:received"}},
                 {{"ready_file", first.file("ready").string()}},
                 {{"wait_event", "deep-link:received"}, {"timeout_ms", 1500}},
                 {{"invoke", "consume_pending_deep_link"}},
                 {{"quit", 0}}});
  first.start({"kestrilo://cold"}, env(first));
  ASSERT_TRUE(wait_for_file(first.file("ready"), 20s)) << first.err();
  Program second(root_, "second");
  second.start({"--flag"}, env(second));
  EXPECT_EQ(second.wait(10s), 0) << second.err();
  ASSERT_EQ(first.wait(), 0) << first.err();
  auto got = records(first.file("record"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], json({{"timeout", "deep-link:received"}}));
  EXPECT_EQ(got[2]["value"], "kestrilo://cold");
}

TEST_F(ProgramProcess, StaleSocketOfADeadInstanceDoesNotStopTheNextStart) {
  {
    Program dead(root_, "dead");
    dead.start({}, env(dead, {"KESTRILO_HEADLESS_SCRIPT="}));
    // no script: the program runs until it is killed, leaving its socket file behind
    ASSERT_TRUE(
        wait_for_file(root_ / "runtime" / "com.orvalis.kestrilo.single-instance.sock", 20s));
    std::this_thread::sleep_for(200ms);
  }  // killed with SIGKILL here
  Program next(root_, "next");
  script(next, {{{"invoke", "consume_pending_deep_link"}}, {{"quit", 0}}});
  next.start({"kestrilo://after"}, env(next));
  ASSERT_EQ(next.wait(), 0) << next.err();
  EXPECT_EQ(records(next.file("record")).at(0)["value"], "kestrilo://after");
}

TEST_F(ProgramProcess, SocketIsPrivateToTheUser) {
  Program first(root_, "first");
  script(first, {{{"ready_file", first.file("ready").string()}},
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
  Program open_folder(root_, "open_folder");
  script(open_folder, {{{"quit", 0}}});
  open_folder.start({},
                    env(open_folder, {"XDG_RUNTIME_DIR=", "TMPDIR=" + (root_ / "tmp").string()}));
  EXPECT_EQ(open_folder.wait(), 101);
  EXPECT_NE(open_folder.err().find("error while running the application"), std::string::npos)
      << open_folder.err();
  EXPECT_EQ(open_folder.out().find("Resource directory"), std::string::npos);

  Program missing(root_, "missing");
  script(missing, {{{"quit", 0}}});
  missing.start({}, env(missing, {"XDG_RUNTIME_DIR=" + (root_ / "no-such-folder").string()}));
  EXPECT_EQ(missing.wait(), 101);
  EXPECT_NE(missing.err().find("single-instance"), std::string::npos) << missing.err();
}

TEST_F(ProgramProcess, TheExitCodeOfTheLoopEndsTheProcess) {
  Program first(root_, "first");
  script(first, {{{"quit", 3}}});
  first.start({}, env(first));
  EXPECT_EQ(first.wait(), 3);
}

}  // namespace
}  // namespace kestrilo
