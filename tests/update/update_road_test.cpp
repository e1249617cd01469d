// The signed-update road end to end: the real program, built as version 1.4.0 with build
// settings whose update feed is https://svc.test, runs headless in a client namespace of the
// rig. The service (its own namespace, HTTPS with a test CA that only the client's namespace
// trusts, a resolver for svc.test) publishes 1.5.0 from its releases folder and raises the
// minimum version in its remote configuration; the program checks, downloads with progress,
// verifies, installs, restarts through the process plugin and answers as 1.5.0. A release
// signed with another key is refused, and the old program answers on unchanged. Needs root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrilo/test_support/child_process.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/temp_folder.hpp"
#include "support/network_rig.hpp"

namespace kestrilo {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;
using test::ChildProcess;
namespace fs = std::filesystem;

// What a file holds, or empty text when the program has not written it (yet).
std::string slurp(const fs::path& path) { return test::read_file_if_present(path); }

std::vector<json> records(const fs::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

void write_script(const fs::path& path, const std::vector<json>& steps) {
  // Written aside and renamed into place: a program that has the old script open reads on in
  // it, the next one to open the path reads the new one.
  const fs::path aside = path.string() + ".new";
  {
    std::ofstream out(aside);
    for (const auto& step : steps) out << step.dump() << "\n";
  }
  fs::rename(aside, path);
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

json invoke(const std::string& command, json args = json::object()) {
  return {{"invoke", command}, {"args", std::move(args)}};
}

constexpr std::uint64_t kProgressChannel = 7;

class UpdateRoad : public testing::Test {
 protected:
  void SetUp() override {
    const auto why =
        rig_unavailable({"ip", "dnsmasq", "openssl", "curl", "python3"}, KESTRILO_SERVICE_BINARY);
    if (!why.empty()) GTEST_SKIP() << why;
    d_ = dir_.path().string();
    rig_ = std::make_unique<NetworkRig>("ku" + std::to_string(getpid()));
    const std::string svc = rig_->ip(2);
    const auto certs = make_test_certificates(d_, {"svc.test"});
    rig_->add_hub();
    rig_->add_member("s", 2, svc);
    rig_->add_member("c", 1, svc);
    rig_->trust("c", certs.ca);

    rig_->start("s", {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                      "--bind-interfaces", "--listen-address=" + svc, "--address=/svc.test/" + svc,
                      "--pid-file=" + d_ + "/dnsmasq.pid", "--user=root"});
    fs::create_directories(releases());
    set_minimum_version("0.0.0");
    // The service's host name, from which the feed's package addresses are built.
    test::write_file(
        dir_ / "service.json",
        json{{"remoteConfig", {{"file", "desktop-config.json"}}}, {"serviceHosts", {"svc.test"}}}
            .dump());
    rig_->start("s", {KESTRILO_SERVICE_BINARY, "--config", d_ + "/service.json", "--listen", svc,
                      "--port", "443", "--tls-cert", certs.certificate, "--tls-key", certs.key,
                      "--data-dir", d_ + "/service"});
    ASSERT_TRUE(rig_->wait_for("c", svc, 443));

    // The installed program: a copy of the old build, which the update replaces.
    fs::create_directories(d_ + "/app");
    fs::copy_file(KESTRILO_OLD_PROGRAM, program());
    for (const char* sub : {"home", "data", "config", "runtime"}) {
      fs::create_directories(d_ + "/" + sub);
    }
    fs::permissions(d_ + "/runtime", fs::perms::owner_all);
  }

  fs::path releases() const { return d_ + "/service/releases"; }
  fs::path program() const { return d_ + "/app/kestrilo"; }
  fs::path script() const { return d_ + "/script"; }
  fs::path record() const { return d_ + "/record"; }

  void set_minimum_version(const std::string& version) {
    test::write_file(dir_ / "desktop-config.json",
                     json{{"defaults", {{"minSupportedAppVersion", version}}}}.dump());
  }

  // The remote configuration as the client's namespace reads it.
  json remote_config() const {
    return json::parse(test::command_output(rig_->exec(
        "c",
        {"curl", "-fsS", "--max-time", "10",
         "https://svc.test/v1/desktop-config.json?channel=stable&platform=win&appVersion=1.4.0"})));
  }

  // Publishes `package` as release 1.5.0 for Linux, signed with `secret_key`.
  void publish(const fs::path& package, const std::string& secret_key) {
    const fs::path folder = releases() / "1.5.0";
    fs::create_directories(folder);
    fs::copy_file(package, folder / "kestrilo", fs::copy_options::overwrite_existing);
    ASSERT_EQ(test::run_command({KESTRILO_SIGNER, "sign", "--secret-key", secret_key,
                                 (folder / "kestrilo").string()}),
              0);
    std::ofstream(folder / "release.json")
        << json{{"version", "1.5.0"},
                {"notes", "The newer build"},
                {"pub_date", "2026-12-01T09:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"file", "kestrilo"}}}}}}
               .dump();
  }

  // The installed program, headless, inside the client's namespace with folders of its own.
  ChildProcess start_program() {
    return ChildProcess(rig_->exec(
        "c", {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "KESTRILO_BACKEND=headless",
              "HOME=" + d_ + "/home", "XDG_DATA_HOME=" + d_ + "/data",
              "XDG_CONFIG_HOME=" + d_ + "/config", "XDG_RUNTIME_DIR=" + d_ + "/runtime",
              "KESTRILO_HEADLESS_SCRIPT=" + script().string(),
              "KESTRILO_HEADLESS_RECORD=" + record().string(), program().string()}));
  }

  // The progress events of one download in order: "Started" with the length, "Progress" pieces
  // that add up to it, "Finished".
  static void expect_progress(const json& payloads, std::uintmax_t size) {
    ASSERT_GE(payloads.size(), 3u) << payloads.dump();
    EXPECT_EQ(payloads.front().at("event"), "Started");
    EXPECT_EQ(payloads.front().at("data").value("contentLength", std::uintmax_t{0}), size);
    const json finished = {{"event", "Finished"}};
    EXPECT_EQ(payloads.back(), finished);
    std::uintmax_t received = 0;
    for (std::size_t i = 1; i + 1 < payloads.size(); ++i) {
      EXPECT_EQ(payloads[i].at("event"), "Progress") << payloads[i].dump();
      received += payloads[i].at("data").at("chunkLength").get<std::uintmax_t>();
    }
    EXPECT_EQ(received, size);
  }

  test::TempFolder dir_{"kestrilo-update-road"};
  std::string d_;
  std::unique_ptr<NetworkRig> rig_;
};

TEST_F(UpdateRoad, RunningProgramIsUpgradedAndRestartsAsTheNewVersion) {
  EXPECT_EQ(remote_config().at("minSupportedAppVersion"), "0.0.0");
  publish(KESTRILO_NEW_PROGRAM, KESTRILO_UPDATE_KEY);
  if (HasFatalFailure()) return;
  set_minimum_version("1.5.0");
  EXPECT_EQ(remote_config().at("minSupportedAppVersion"), "1.5.0");

  const fs::path installed = d_ + "/installed", go = d_ + "/go";
  write_script(script(), {invoke("plugin:app|version"),
                          invoke("plugin:updater|check"),
                          invoke("plugin:updater|download_and_install",
                                 {{"version", "1.5.0"}, {"onEvent", kProgressChannel}}),
                          {{"events", "updater://download"}},
                          {{"ready_file", installed.string()}},
                          {{"wait_file", go.string()}, {"timeout_ms", 60000}},
                          invoke("plugin:process|restart"),
                          {{"quit", 9}}});
  ChildProcess app = start_program();
  ASSERT_TRUE(wait_for_file(installed, 90s)) << slurp(record());

  // The restarted program opens the script afresh and finds the next one.
  write_script(script(),
               {invoke("plugin:app|version"), invoke("plugin:updater|check"), {{"quit", 0}}});
  std::ofstream(go.string()).put('\n');
  ASSERT_EQ(app.wait(60s), 0) << slurp(record());

  const auto got = records(record());
  ASSERT_EQ(got.size(), 7u) << slurp(record());
  EXPECT_EQ(got[0].at("value"), "1.4.0");
  EXPECT_EQ(got[1].at("value").value("version", ""), "1.5.0") << got[1].dump();
  EXPECT_EQ(got[1].at("value").value("currentVersion", ""), "1.4.0") << got[1].dump();
  EXPECT_EQ(got[2].at("ok"), true) << got[2].dump();
  expect_progress(got[3].at("payloads"), fs::file_size(KESTRILO_NEW_PROGRAM));
  EXPECT_EQ(got[4].at("waited"), go.string());
  // The process that answers now is the new build: no newer version for it on the feed.
  EXPECT_EQ(got[5].at("value"), "1.5.0") << got[5].dump();
  EXPECT_EQ(got[6].at("ok"), true) << got[6].dump();
  EXPECT_EQ(got[6].at("value"), nullptr) << got[6].dump();
  EXPECT_TRUE(slurp(program()) == slurp(KESTRILO_NEW_PROGRAM));
  EXPECT_TRUE(fs::status(program()).permissions() ==
              fs::status(KESTRILO_OLD_PROGRAM).permissions());
}

TEST_F(UpdateRoad, ReleaseSignedWithAnotherKeyIsRefusedAndTheOldProgramRunsOn) {
  const std::string other_key = d_ + "/other.key";
  ASSERT_EQ(test::run_command({KESTRILO_SIGNER, "generate", "--secret-key", other_key,
                               "--public-key", d_ + "/other.pub"}),
            0);
  publish(KESTRILO_NEW_PROGRAM, other_key);
  if (HasFatalFailure()) return;
  set_minimum_version("1.5.0");

  write_script(script(), {invoke("plugin:app|version"),
                          invoke("plugin:updater|check"),
                          invoke("plugin:updater|download_and_install",
                                 {{"version", "1.5.0"}, {"onEvent", kProgressChannel}}),
                          {{"events", "updater://download"}},
                          invoke("plugin:app|version"),
                          {{"quit", 0}}});
  ChildProcess app = start_program();
  ASSERT_EQ(app.wait(90s), 0) << slurp(record());

  const auto got = records(record());
  ASSERT_EQ(got.size(), 5u) << slurp(record());
  EXPECT_EQ(got[0].at("value"), "1.4.0");
  EXPECT_EQ(got[1].at("value").value("version", ""), "1.5.0") << got[1].dump();
  // Downloaded whole, then refused.
  EXPECT_EQ(got[2].at("ok"), false) << got[2].dump();
  EXPECT_NE(got[2].at("value").get<std::string>().find("signature"), std::string::npos)
      << got[2].dump();
  expect_progress(got[3].at("payloads"), fs::file_size(KESTRILO_NEW_PROGRAM));
  EXPECT_EQ(got[4].at("value"), "1.4.0");
  EXPECT_TRUE(slurp(program()) == slurp(KESTRILO_OLD_PROGRAM));
  // Nothing of the refused package is left beside the program.
  EXPECT_EQ(std::distance(fs::directory_iterator(d_ + "/app"), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace kestrilo
