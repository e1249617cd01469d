// The Windows package: finding the installer by its contents, directly or in a zip archive,
// and the command that starts it without a user interface.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "kestrilo/platform/process.hpp"

#include "installer_package.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/temp_folder.hpp"
#include "test_support.hpp"
#include "update_feed.hpp"

namespace kestrilo::updater {
namespace {

using test::TempFolder;

// The NSIS fixture starts with MZ and 200 filler bytes. The tests expect installer_from_package to
// class it as nsis and to hand back exactly these bytes.
const std::string kExe = "MZ" + std::string(200, '\x90') + "NSIS installer body";
// The MSI fixture is eight fixed leading bytes followed by 1024 filler bytes. The explicit length
// of 8 takes exactly those bytes from the literal.
const std::string kMsi =
    std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(1024, 'm');

// A zip archive made by Python's zipfile: `members` as name -> bytes, deflated or stored.
std::string zip(const TempFolder& dir,
                const std::vector<std::pair<std::string, std::string>>& members, bool deflate) {
  // Writes a Python script and runs python3 on it, so the archives come from Python's zipfile
  // rather than from the code under test. The compression method applies to every member.
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile." +
                       std::string(deflate ? "ZIP_DEFLATED" : "ZIP_STORED") + ")\n";
  int i = 0;
  for (const auto& [name, bytes] : members) {
    // Each member's bytes first go to a numbered file (member0, member1, ...). The script stores
    // that file under the archive name, so a name need not be a usable file name.
    auto file = dir.path() / ("member" + std::to_string(i++));
    test::write_file(file, bytes);
    script += "z.write('" + file.string() + "', '" + name + "')\n";
  }
  script += "z.close()\n";
  test::write_file(dir.path() / "make_zip.py", script);
  // Later calls with the same folder overwrite make_zip.py and package.zip. This is harmless
  // because the archive is read back before this call returns.
  auto archive = dir.path() / "package.zip";
  std::string command =
      "python3 '" + (dir.path() / "make_zip.py").string() + "' '" + archive.string() + "'";
  // A non-zero exit, for example when python3 is absent, throws and fails the test instead of
  // returning an empty archive.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("python3 zipfile failed");
  return test::read_file(archive);
}

TEST(InstallerPackage, FindsTheInstallerByItsContents) {
  TempFolder dir;
  struct Case {
    const char* name;
    std::string package;
    InstallerKind kind;
    const std::string* bytes;
  };
  // The zip cases cover both compression methods, a non-installer member placed before the
  // installer, and an upper-case .MSI name.
  const Case cases[] = {
      {"NSIS installer", kExe, InstallerKind::nsis, &kExe},
      {"MSI package", kMsi, InstallerKind::msi, &kMsi},
      {"zip, deflated",
       zip(dir, {{"README.txt", "x"}, {"Kestrilo_1.5.0_x64-setup.exe", kExe}}, true),
       InstallerKind::nsis, &kExe},
      {"zip, stored", zip(dir, {{"Kestrilo_1.5.0_x64_en-US.MSI", kMsi}}, false), InstallerKind::msi,
       &kMsi},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto installer = installer_from_package(c.package);
    EXPECT_EQ(installer.kind, c.kind);
    // For the archive cases, this compares against the extracted member, not the zip itself.
    EXPECT_EQ(installer.bytes, *c.bytes);
  }
}

TEST(InstallerPackage, RefusesWhatHoldsNoInstaller) {
  TempFolder dir;
  auto good = zip(dir, {{"setup.exe", kExe}}, false);
  auto damaged = good;
  // find can locate the text only because the member is stored, not deflated. That leaves the
  // archive's layout intact while its data changes.
  damaged[damaged.find("NSIS")] ^= 1;  // the member's CRC no longer matches
  // Each package is paired with a fragment its error must contain. A shell script, or a member
  // that is not an installer, gives neither. A zip with no installer-named member gives holds no
  // installer. A flipped or truncated archive gives damaged.
  const std::pair<std::string, const char*> cases[] = {
      {"#!/bin/sh\n", "neither"},
      {zip(dir, {{"notes.txt", "x"}}, true), "holds no installer"},
      {zip(dir, {{"setup.exe", "not an installer at all"}}, true), "neither"},
      {damaged, "damaged"},
      {good.substr(0, good.size() - 10), "damaged"},
  };
  for (const auto& [package, why] : cases) {
    try {
      (void)installer_from_package(package);
      ADD_FAILURE() << "accepted: " << why;
    } catch (const UpdateError& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  }
}

TEST(InstallerPackage, StartsWithoutAUserInterface) {
  const std::filesystem::path file = "C:/Temp/kestrilo-update-setup.exe";
  const std::filesystem::path system = "C:/Windows/System32";
  // The paths are only compared, never opened.
  auto nsis = installer_command(InstallerKind::nsis, file, "quiet", system);
  EXPECT_EQ(nsis.program, file);
  EXPECT_EQ(nsis.arguments, std::vector<std::string>{"/S"});
  // msiexec.exe is taken from the given system folder, and the package follows /i.
  auto msi = installer_command(InstallerKind::msi, "C:/Temp/k.msi", "quiet", system);
  EXPECT_EQ(msi.program, system / "msiexec.exe");
  EXPECT_EQ(msi.arguments,
            (std::vector<std::string>{"/i", "C:/Temp/k.msi", "/quiet", "/norestart"}));
  // The install mode chooses the flag at index 2: quiet gives /quiet and passive gives /passive.
  EXPECT_EQ(installer_command(InstallerKind::msi, "k.msi", "passive", system).arguments[2],
            "/passive");
  // In basicUi mode, the NSIS installer gets no arguments at all.
  EXPECT_TRUE(installer_command(InstallerKind::nsis, file, "basicUi", system).arguments.empty());
}

}  // namespace
}  // namespace kestrilo::updater

namespace kestrilo::updater {
namespace {

TEST(StartDetached, StartsTheProgramWithItsArgumentsAndDoesNotWait) {
  TempFolder dir;
  auto script = dir.path() / "installer.sh";
  auto out = dir.path() / "arguments";
  // The script writes to a .tmp file and then renames it, so the polling loop never reads a
  // half-written file.
  test::write_file(script, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + out.string() + ".tmp'\nmv '" +
                               out.string() + ".tmp' '" + out.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The | separators in the expected output show whether a file name with a space arrives as one
  // argument.
  ASSERT_TRUE(platform::start_detached(script, {"/i", "a file.msi", "/quiet"}));
  // Polls for up to 500 × 10 ms, about five seconds, because start_detached returns without
  // waiting for the child.
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(test::read_file(out), "/i|a file.msi|/quiet|");

  // A missing program fails when started, and its error text carries the operating system's error.
  auto missing = platform::start_detached(dir.path() / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("os error"), std::string::npos);
}

}  // namespace
}  // namespace kestrilo::updater
