// The program as packaged with the installer kind of its build settings, on Windows: it asks the
// feed for its own kind's package first and the plain one after, and starts the installer it
// takes out of that package without a user interface. Built once per kind, each build with the
// settings of its kind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer_package.hpp"
#include "kestrilo/build_settings/build_settings.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/temp_folder.hpp"
#include "package_install.hpp"
#include "update_feed.hpp"

namespace kestrilo::updater {
namespace {

using nlohmann::json;

const std::string kKind(build_settings::installer_kind);
const std::string kOtherKind = kKind == "nsis" ? "msi" : "nsis";
const SemanticVersion kRunning = *SemanticVersion::parse("1.4.0");

std::vector<std::string> this_programs_targets() {
  InstallTarget target;
  target.installer_kind = kKind;
  return update_targets(target);
}

// A feed offering 1.5.0 with one package for each of the given members, named after them.
std::string feed(const std::vector<std::string>& members) {
  json platforms = json::object();
  for (const auto& member : members) {
    platforms[member] = {{"url", "https://cdn.example/" + member},
                         {"signature", "dW50cnVzdGVkIGNvbW1lbnQ6IHg="}};
  }
  return json{{"version", "1.5.0"}, {"platforms", platforms}}.dump();
}

// The stand-in installer beside this test program: a Windows program that writes down its
// arguments.
std::string fake_installer() {
  return test::read_file(std::filesystem::current_path() / "kestrilo_fake_installer.exe");
}

// The arguments a fake installer at `program` was started with, once it has written them.
std::string arguments_of(const std::filesystem::path& program) {
  const auto file = std::filesystem::path(program).concat(".args");
  for (int i = 0; i < 3000 && !std::filesystem::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::filesystem::exists(file) ? test::read_file(file) : "(never started)";
}

TEST(InstallerKind, IsOneOfTheTwoKinds) { EXPECT_TRUE(kKind == "nsis" || kKind == "msi") << kKind; }

TEST(InstallerKind, AsksForItsOwnKindFirstThenThePlainMember) {
  EXPECT_EQ(this_programs_targets(),
            (std::vector<std::string>{"windows-x86_64-" + kKind, "windows-x86_64"}));
}

TEST(InstallerKind, TakesItsOwnKindsPackageFromTheFeed) {
  const std::string own = "windows-x86_64-" + kKind;
  const std::string other = "windows-x86_64-" + kOtherKind;
  const std::string plain = "windows-x86_64";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{other, plain, own, "linux-x86_64"}, own},
      {{own}, own},
      {{plain, own}, own},
      {{other, plain}, plain},
      {{plain}, plain},
  };
  for (const auto& [members, chosen] : cases) {
    SCOPED_TRACE(feed(members));
    const auto offer = read_update_feed(feed(members), kRunning, this_programs_targets());
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->url, "https://cdn.example/" + chosen);
  }
  // The other kind's package alone is no package for this program.
  try {
    (void)read_update_feed(feed({other}), kRunning, this_programs_targets());
    ADD_FAILURE() << "took the other kind's package";
  } catch (const UpdateError& e) {
    EXPECT_NE(std::string(e.what()).find("no package for " + own + " or " + plain),
              std::string::npos)
        << e.what();
  }
}

TEST(InstallerKind, StartsItsOwnKindsInstallerQuietly) {
  const test::TempFolder temp("kestrilo-kind");
  const test::TempFolder system("kestrilo-system");
  // The feed's packages: an NSIS installer and a Windows Installer package. msiexec is the
  // stand-in in a system folder of the test's own.
  const std::string msi =
      std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(1024, 'm');
  const std::map<std::string, std::string> packages = {
      {"https://cdn.example/windows-x86_64-nsis", fake_installer()},
      {"https://cdn.example/windows-x86_64-msi", msi},
  };
  test::write_file(system / "msiexec.exe", fake_installer());

  const auto offer = read_update_feed(feed({"windows-x86_64-nsis", "windows-x86_64-msi"}), kRunning,
                                      this_programs_targets());
  ASSERT_TRUE(offer);
  const Installer installer = installer_from_package(packages.at(offer->url));
  EXPECT_EQ(installer.kind, kKind == "msi" ? InstallerKind::msi : InstallerKind::nsis);
  start_installer(installer, temp.path(), "quiet", system.path());

  if (kKind == "nsis") {
    std::vector<std::filesystem::path> started;
    for (int i = 0; i < 3000 && started.empty(); ++i) {
      for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
        if (entry.path().extension() == ".args") started.push_back(entry.path());
      }
      if (started.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(started.size(), 1u) << "the installer was not started";
    EXPECT_EQ(test::read_file(started.front()), "/S|");
  } else {
    const std::string arguments = arguments_of(system / "msiexec.exe");
    EXPECT_TRUE(arguments.starts_with("/i|")) << arguments;
    EXPECT_TRUE(arguments.ends_with(".msi|/quiet|/norestart|")) << arguments;
  }
}

}  // namespace
}  // namespace kestrilo::updater
