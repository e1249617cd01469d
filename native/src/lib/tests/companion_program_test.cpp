// The real program, started as the user's desktop starts it, on the headless backend: every
// start registers the companion host with both browsers (the registry stand-in here) and
// writes the flag; a start without LOCALAPPDATA and APPDATA says so and runs on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

class ProgramStart : public testing::Test {
 public:
  struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
    std::vector<json> record;
  };

  void SetUp() override {
    char name[] = "/tmp/kestrilo-companion-XXXXXX";
    root_ = ::mkdtemp(name);
    for (const char* sub : {"data", "config", "runtime", "local", "roaming"}) {
      fs::create_directories(root_ / sub);
    }
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    std::ofstream(root_ / "script") << R"({"invoke":"consume_pending_deep_link"})"
                                    << "\n"
                                    << R"({"quit":0})"
                                    << "\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Starts the program with this test's folders; `changes` sets ("NAME=value") or, with an
  // empty value after the "=", removes variables.
  Outcome start(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    }
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    env["KESTRILO_BACKEND"] = "headless";
    env["KESTRILO_HEADLESS_SCRIPT"] = (root_ / "script").string();
    env["KESTRILO_HEADLESS_RECORD"] = (root_ / "record").string();
    env["XDG_DATA_HOME"] = (root_ / "data").string();
    env["XDG_CONFIG_HOME"] = (root_ / "config").string();
    env["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
    for (const auto& [name, value] : changes) {
      if (value.empty()) {
        env.erase(name);
      } else {
        env[name] = value;
      }
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string program = KESTRILO_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (root_ / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (root_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Outcome outcome;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return outcome;
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "the program did not end";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    outcome.out = slurp(root_ / "stdout");
    outcome.err = slurp(root_ / "stderr");
    std::ifstream record(root_ / "record");
    for (std::string line; std::getline(record, line);) outcome.record.push_back(json::parse(line));
    fs::remove(root_ / "record");
    return outcome;
  }

  json registry() const {
    const auto text = slurp(root_ / "config" / "com.orvalis.kestrilo" / "registry-hkcu.json");
    return text.empty() ? json::object() : json::parse(text);
  }
  fs::path flag() const { return root_ / "data" / "com.orvalis.kestrilo" / ".installed"; }
  std::map<std::string, std::string> windows_folders() const {
    return {{"LOCALAPPDATA", (root_ / "local").string()},
            {"APPDATA", (root_ / "roaming").string()}};
  }

  fs::path root_;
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
  EXPECT_EQ(first.out.substr(0, first.out.find('\n')), "Resource directory: \"" + resources + "\"");
  const json reg = registry();
  EXPECT_EQ(reg["Software\\Google\\Chrome\\NativeMessagingHosts\\com.kestrilo.host"][""],
            backslashes((root_ / "local").string()) +
                "\\Google\\Chrome\\User Data\\NativeMessagingHosts\\com.kestrilo.host.json");
  EXPECT_EQ(reg["Software\\Mozilla\\NativeMessagingHosts\\com.kestrilo.host"][""],
            backslashes((root_ / "roaming").string()) +
                "\\Mozilla\\NativeMessagingHosts\\com.kestrilo.host.json");
  const json chrome = json::parse(
      slurp(root_ / "local/Google/Chrome/User Data/NativeMessagingHosts/com.kestrilo.host.json"));
  EXPECT_EQ(chrome["path"], resources + "/assets/KestriloHost.exe");
  const json firefox =
      json::parse(slurp(root_ / "roaming/Mozilla/NativeMessagingHosts/com.kestrilo.host.json"));
  EXPECT_EQ(firefox["allowed_extensions"], json::array({"kestrilo@orvalis.example"}));
  ASSERT_TRUE(fs::exists(flag()));
  EXPECT_EQ(fs::file_size(flag()), 0U);
  ASSERT_EQ(first.record.size(), 1U) << "the page is served after the hook";

  // The next start does it all again.
  fs::remove(flag());
  const Outcome second = start(windows_folders());
  ASSERT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, first.out);
  EXPECT_TRUE(fs::exists(flag()));
}

TEST_F(ProgramStart, WithoutThemTheChromeLineIsPrintedAndTheProgramRunsOn) {
  const Outcome outcome = start({{"LOCALAPPDATA", ""}, {"APPDATA", ""}});
  ASSERT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.err,
            "❌ Failed to install Chrome native messaging host: Failed to determine native "
            "messaging host directory\n");
  EXPECT_EQ(outcome.record.size(), 1U) << "the page is still served";
  EXPECT_FALSE(fs::exists(flag()));
  EXPECT_FALSE(registry().contains("Software\\Mozilla\\NativeMessagingHosts\\com.kestrilo.host"));
}

}  // namespace
}  // namespace kestrilo
