/*
 * Tests the Chrome and Firefox host installers and the registry entry inside a scratch user
 * folder. Each test runs an installer against a string stream. It then checks the printed lines,
 * the returned manifest path, the manifest file and the registry default value against expected
 * texts. Those texts carry placeholders that the fixture's expand fills with the test's folders
 * and the system's separator, so one text serves both separators. Failure cases change
 * LOCALAPPDATA or APPDATA, or put files and folders where the installers expect the other kind.
 */
#include "kestrilo/host_registration/native_host_installer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host_registration_fixture.hpp"
#include "kestrilo/host_registration/registry_entry.hpp"
#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/platform/registry.hpp"

namespace kestrilo {
namespace {

using test::ScopedEnv;
using testing_support::HostRegistrationTest;
using testing_support::utf8;
namespace fs = std::filesystem;

constexpr const char* kChromeKey =
    "Software\\Google\\Chrome\\NativeMessagingHosts\\com.kestrilo.host";
constexpr const char* kFirefoxKey = "Software\\Mozilla\\NativeMessagingHosts\\com.kestrilo.host";

// The full Chrome log, in order: the host, folder and manifest paths in display and debug form,
// the manifest's path field before and after normalization, the written manifest, then the
// registry lines. Fixed parts use forward slashes while joins use {/}, so the display form can mix
// separators; only the :r form makes every separator a backslash.
constexpr const char* kChromeOutput =
    R"([install_native_host] host_binary_path (display): {R}{/}assets{/}KestriloHost.exe
[install_native_host] host_binary_path (debug): "{R:d}{/:d}assets{/:d}KestriloHost.exe"
[install_native_host] native_host_dir (display): {L}{/}Google/Chrome/User Data/NativeMessagingHosts
[install_native_host] native_host_dir (debug): "{L:d}{/:d}Google/Chrome/User Data/NativeMessagingHosts"
[install_native_host] manifest_path (display): {L}{/}Google/Chrome/User Data/NativeMessagingHosts{/}com.kestrilo.host.json
[install_native_host] manifest_path (debug): "{L:d}{/:d}Google/Chrome/User Data/NativeMessagingHosts{/:d}com.kestrilo.host.json"
[install_native_host] manifest.path field (raw): {R}{/}assets{/}KestriloHost.exe
[install_native_host] manifest.path field (normalized): {R}{/}assets{/}KestriloHost.exe
[install_native_host] written manifest content:
{
  "allowed_origins": [
    "chrome-extension://gahopbeknfldmcijgpahbklonmefdcij/"
  ],
  "description": "Kestrilo native messaging host",
  "name": "com.kestrilo.host",
  "path": "{R:d}{/:d}assets{/:d}KestriloHost.exe",
  "type": "stdio"
}
[add_windows_registry_entry] reg_path: HKCU\Software\Google\Chrome\NativeMessagingHosts\com.kestrilo.host
[add_windows_registry_entry] manifest_path (display): {L}{/}Google/Chrome/User Data/NativeMessagingHosts{/}com.kestrilo.host.json
[add_windows_registry_entry] manifest_path (debug): "{L:d}{/:d}Google/Chrome/User Data/NativeMessagingHosts{/:d}com.kestrilo.host.json"
[add_windows_registry_entry] manifest_path_str: {L:r}\Google\Chrome\User Data\NativeMessagingHosts\com.kestrilo.host.json
[add_windows_registry_entry] registry value written successfully
)";

// The manifest file byte for byte: keys in sorted order, two-space indentation, no trailing
// newline, and the host path with its backslashes doubled as JSON requires.
constexpr const char* kChromeManifest = R"({
  "allowed_origins": [
    "chrome-extension://gahopbeknfldmcijgpahbklonmefdcij/"
  ],
  "description": "Kestrilo native messaging host",
  "name": "com.kestrilo.host",
  "path": "{R:d}{/:d}assets{/:d}KestriloHost.exe",
  "type": "stdio"
})";

// Firefox prints no installer lines of its own, only the lines of add_windows_registry_entry.
constexpr const char* kFirefoxOutput =
    R"([add_windows_registry_entry] reg_path: HKCU\Software\Mozilla\NativeMessagingHosts\com.kestrilo.host
[add_windows_registry_entry] manifest_path (display): {A}{/}Mozilla/NativeMessagingHosts{/}com.kestrilo.host.json
[add_windows_registry_entry] manifest_path (debug): "{A:d}{/:d}Mozilla/NativeMessagingHosts{/:d}com.kestrilo.host.json"
[add_windows_registry_entry] manifest_path_str: {A:r}\Mozilla\NativeMessagingHosts\com.kestrilo.host.json
[add_windows_registry_entry] registry value written successfully
)";

// Differs from the Chrome manifest only in listing allowed extensions instead of allowed origins.
constexpr const char* kFirefoxManifest = R"({
  "allowed_extensions": [
    "kestrilo@orvalis.example"
  ],
  "description": "Kestrilo native messaging host",
  "name": "com.kestrilo.host",
  "path": "{R:d}{/:d}assets{/:d}KestriloHost.exe",
  "type": "stdio"
})";

// Reads in binary mode so that a CR in the file stays visible in the returned text instead of
// being translated.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A failed read is reported as a test failure. A missing value returns nullopt, so comparing it
// with an expected string then fails as well.
std::optional<std::string> registry_value(const char* key) {
  auto value = platform::read_default_value(key);
  EXPECT_TRUE(value.ok()) << value.error().text();
  return value.ok() ? *value : std::nullopt;
}

class InstallerTest : public HostRegistrationTest {
 protected:
  fs::path chrome_manifest() const { return windows_.chrome_manifest(); }
  fs::path firefox_manifest() const { return windows_.firefox_manifest(); }
};

TEST_F(InstallerTest, ChromeWritesTheManifestTheRegistryValueAndEveryLine) {
  std::ostringstream out;
  auto result = install_native_host(shell_, out);
  ASSERT_TRUE(result.ok()) << result.error().text();
  expect_same_lines(out.str(), expand(kChromeOutput));
  // The installer returns the manifest path in display form.
  EXPECT_EQ(*result,
            expand("{L}{/}Google/Chrome/User Data/NativeMessagingHosts{/}com.kestrilo.host.json"));
  EXPECT_EQ(file_text(chrome_manifest()), expand(kChromeManifest));
  EXPECT_EQ(
      registry_value(kChromeKey),
      expand("{L:r}\\Google\\Chrome\\User Data\\NativeMessagingHosts\\com.kestrilo.host.json"));
}

TEST_F(InstallerTest, FirefoxPrintsOnlyTheRegistryLines) {
  std::ostringstream out;
  auto result = install_firefox_native_host(shell_, out);
  ASSERT_TRUE(result.ok()) << result.error().text();
  expect_same_lines(out.str(), expand(kFirefoxOutput));
  EXPECT_EQ(*result, expand("{A}{/}Mozilla/NativeMessagingHosts{/}com.kestrilo.host.json"));
  EXPECT_EQ(file_text(firefox_manifest()), expand(kFirefoxManifest));
  EXPECT_EQ(registry_value(kFirefoxKey),
            expand("{A:r}\\Mozilla\\NativeMessagingHosts\\com.kestrilo.host.json"));
}

// Runs two passes, with the alias first as an empty file and then as a folder. In both,
// resolve_host_executable picks the alias because something exists under that name, and both
// manifests then carry the alias path.
TEST_F(InstallerTest, TheAppAliasCopyWinsWhenTheFileSystemKnowsIt) {
  const fs::path alias_dir = local_ / "Microsoft" / "WindowsApps";
  for (const bool as_folder : {false, true}) {
    // The folder is cleared first so the folder pass does not find the file left by the earlier
    // pass.
    fs::remove_all(alias_dir);
    fs::create_directories(alias_dir);
    const fs::path alias = alias_dir / "KestriloHost.exe";
    if (as_folder) {
      fs::create_directory(alias);
    } else {
      ASSERT_TRUE(platform::write_file(alias, "").ok());
    }
    auto host = resolve_host_executable(shell_);
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(utf8(*host), expand("{L}{/}Microsoft{/}WindowsApps{/}KestriloHost.exe"));
    std::ostringstream out;
    ASSERT_TRUE(install_native_host(shell_, out).ok());
    ASSERT_TRUE(install_firefox_native_host(shell_, out).ok());
    const std::string path_line =
        expand("  \"path\": \"{L:d}{/:d}Microsoft{/:d}WindowsApps{/:d}KestriloHost.exe\",");
    EXPECT_NE(file_text(chrome_manifest()).find(path_line), std::string::npos);
    EXPECT_NE(file_text(firefox_manifest()).find(path_line), std::string::npos);
  }
}

// The resource folder is never created here, so the resolved host path is not checked for
// existence.
TEST_F(InstallerTest, WithoutTheAliasTheResourceCopyIsNamedEvenWhenMissing) {
  ASSERT_FALSE(fs::exists(resources_));
  auto host = resolve_host_executable(shell_);
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(utf8(*host), expand("{R}{/}assets{/}KestriloHost.exe"));
}

// Chrome prints the two host lines before it looks up its folder and fails. Firefox depends on
// APPDATA and still succeeds.
TEST_F(InstallerTest, LocalAppDataUnsetFailsChromeAfterTheHostLinesButNotFirefox) {
  ScopedEnv unset("LOCALAPPDATA", std::nullopt);
  std::ostringstream out;
  auto chrome = install_native_host(shell_, out);
  ASSERT_FALSE(chrome.ok());
  EXPECT_EQ(chrome.error().text(), "Failed to determine native messaging host directory");
  expect_same_lines(
      out.str(),
      expand(R"([install_native_host] host_binary_path (display): {R}{/}assets{/}KestriloHost.exe
[install_native_host] host_binary_path (debug): "{R:d}{/:d}assets{/:d}KestriloHost.exe"
)"));
  std::ostringstream firefox_out;
  EXPECT_TRUE(install_firefox_native_host(shell_, firefox_out).ok());
}

// Firefox fails before printing anything, because its only lines come from the registry step.
TEST_F(InstallerTest, AppDataUnsetFailsFirefoxWithoutALine) {
  ScopedEnv unset("APPDATA", std::nullopt);
  std::ostringstream out;
  auto firefox = install_firefox_native_host(shell_, out);
  ASSERT_FALSE(firefox.ok());
  EXPECT_EQ(firefox.error().text(), "Failed to determine Firefox native messaging host directory");
  EXPECT_EQ(out.str(), "");
}

// An empty LOCALAPPDATA counts as set, so every path becomes relative to the current folder. The
// current folder is switched to a scratch folder, where the alias is created.
TEST_F(InstallerTest, AnEmptyLocalAppDataIsPresentAndGivesRelativePaths) {
  ScopedEnv empty("LOCALAPPDATA", "");
  const fs::path saved = fs::current_path();
  fs::create_directories(root_ / "cwd");
  fs::current_path(root_ / "cwd");
  fs::create_directories("Microsoft/WindowsApps");
  ASSERT_TRUE(platform::write_file(fs::path("Microsoft/WindowsApps/KestriloHost.exe"), "").ok());
  std::ostringstream out;
  auto chrome = install_native_host(shell_, out);
  // The current folder is restored before the first ASSERT, so a failure cannot leave the process
  // inside the scratch folder.
  fs::current_path(saved);
  ASSERT_TRUE(chrome.ok()) << chrome.error().text();
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(*chrome,
            "Google/Chrome/User Data/NativeMessagingHosts" + sep + "com.kestrilo.host.json");
  const auto first = lines(out.str()).front();
  EXPECT_EQ(first, "[install_native_host] host_binary_path (display): Microsoft" + sep +
                       "WindowsApps" + sep + "KestriloHost.exe");
  EXPECT_TRUE(fs::exists(root_ / "cwd" / "Google/Chrome/User Data/NativeMessagingHosts" /
                         "com.kestrilo.host.json"));
}

// A verbatim prefix stays in the display and raw lines and disappears only from the normalized
// line and the manifest. printed[6] and printed[7] are the raw and normalized field lines of
// kChromeOutput.
TEST_F(InstallerTest, AVerbatimResourceFolderLosesItsPrefixInTheManifestOnly) {
  struct Case {
    std::string folder;
    std::string normalized;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\Kestrilo", "C:\\Kestrilo"},
      {"\\\\?\\UNC\\server\\share\\Kestrilo", "\\\\server\\share\\Kestrilo"},
  };
  for (const auto& c : cases) {
    shell_.resources = platform::path_from_utf8(c.folder);
    std::ostringstream out;
    ASSERT_TRUE(install_native_host(shell_, out).ok());
    const auto printed = lines(out.str());
    // c.folder holds no folder placeholders, so expand fills in only the separators.
    const std::string host = expand(c.folder + "{/}assets{/}KestriloHost.exe");
    EXPECT_EQ(printed[0], "[install_native_host] host_binary_path (display): " + host);
    EXPECT_EQ(printed[6], "[install_native_host] manifest.path field (raw): " + host);
    const std::string normalized = expand(c.normalized + "{/}assets{/}KestriloHost.exe");
    EXPECT_EQ(printed[7], "[install_native_host] manifest.path field (normalized): " + normalized);
    EXPECT_NE(file_text(chrome_manifest())
                  .find("\"path\": \"" +
                        testing_support::HostRegistrationTest::doubled(normalized) + "\""),
              std::string::npos);
  }
}

// A 4096-byte file of '#' is written first. Afterwards no '#' is left, so the manifest replaces
// the old content rather than overwriting its start. The folder name's UTF-8 bytes appear
// unescaped, and the absence of CR shows lines end in a bare LF.
TEST_F(InstallerTest, ANonAsciiFolderIsWrittenAsUtf8AndALongerManifestIsTruncated) {
  shell_.resources = root_ / platform::path_from_utf8(
                                 "Pr\xC3\xBC"
                                 "fung");
  fs::create_directories(chrome_manifest().parent_path());
  ASSERT_TRUE(platform::write_file(chrome_manifest(), std::string(4096, '#')).ok());
  std::ostringstream out;
  ASSERT_TRUE(install_native_host(shell_, out).ok());
  const std::string text = file_text(chrome_manifest());
  EXPECT_NE(text.find("Pr\xC3\xBC"
                      "fung"),
            std::string::npos);
  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// The second run points LOCALAPPDATA elsewhere, and the Chrome key's default value then holds only
// the new path.
TEST_F(InstallerTest, ASecondRunLeavesOneValueWithTheLatestPath) {
  std::ostringstream out;
  ASSERT_TRUE(install_native_host(shell_, out).ok());
  const fs::path other_local = root_ / "other-local";
  ScopedEnv moved("LOCALAPPDATA", utf8(other_local));
  ASSERT_TRUE(install_native_host(shell_, out).ok());
  EXPECT_EQ(registry_value(kChromeKey),
            registry_form(utf8(other_local)) +
                "\\Google\\Chrome\\User Data\\NativeMessagingHosts\\com.kestrilo.host.json");
}

// Covers three failure points in the order the installer meets them: resolving the host, creating
// the manifest folder, and writing the manifest.
TEST_F(InstallerTest, FailuresNameTheirStepAndCause) {
  // The resource folder cannot be resolved: nothing is printed.
  {
    // A copy of the fixture's shell, so the later blocks still see the resource folder.
    testing_support::FakeShell lost = shell_;
    lost.resources.reset();
    std::ostringstream out;
    auto chrome = install_native_host(lost, out);
    ASSERT_FALSE(chrome.ok());
    EXPECT_EQ(chrome.error().text(), "Failed to resolve KestriloHost.exe: resource folder unknown");
    EXPECT_EQ(out.str(), "");
    auto firefox = install_firefox_native_host(lost, out);
    ASSERT_FALSE(firefox.ok());
    EXPECT_EQ(firefox.error().text(), chrome.error().text());
  }
  // The manifest folder cannot be created: LOCALAPPDATA names a file.
  {
    ASSERT_TRUE(platform::write_file(root_ / "plain-file", "").ok());
    ScopedEnv file_as_folder("LOCALAPPDATA", utf8(root_ / "plain-file"));
    std::ostringstream out;
    auto chrome = install_native_host(shell_, out);
    ASSERT_FALSE(chrome.ok());
    const std::string prefix =
        "Failed to create directory " +
        utf8(root_ / "plain-file" / "Google/Chrome/User Data/NativeMessagingHosts") + ": ";
    EXPECT_EQ(chrome.error().text().substr(0, prefix.size()), prefix);
    // The cause carries the system's error text. Only its " (os error " marker is checked, because
    // the code depends on the system.
    EXPECT_NE(chrome.error().text().find(" (os error "), std::string::npos);
  }
  // The manifest cannot be written: a folder stands in its place. The registry stays as it was.
  {
    // Folders named like the manifests make both writes fail. No registry line is printed, so the
    // key is never touched.
    fs::create_directories(chrome_manifest());
    fs::create_directories(firefox_manifest());
    std::ostringstream out;
    auto chrome = install_native_host(shell_, out);
    ASSERT_FALSE(chrome.ok());
    EXPECT_EQ(chrome.error().text().rfind("Failed to write manifest: ", 0), 0U);
    EXPECT_EQ(out.str().find("[add_windows_registry_entry]"), std::string::npos);
    auto firefox = install_firefox_native_host(shell_, out);
    ASSERT_FALSE(firefox.ok());
    EXPECT_EQ(firefox.error().text().rfind("Failed to write Firefox manifest: ", 0), 0U);
  }
}

// The root check comes after the logging, so every rejected base still prints the four lines. The
// last line shows the verbatim prefix stripped and the slash turned into a backslash.
TEST(RegistryEntry, OnlyTheCurrentUserRootIsAccepted) {
  // Rejects another hive, a lower-case root, and a forward slash after the root.
  for (const std::string base :
       {"HKLM\\Software\\Google\\Chrome\\NativeMessagingHosts",
        "hkcu\\Software\\Google\\Chrome\\NativeMessagingHosts", "HKCU/Software"}) {
    std::ostringstream out;
    const fs::path manifest = platform::path_from_utf8("\\\\?\\C:\\m/dir\\x.json");
    auto entry = add_windows_registry_entry(base, manifest, out);
    ASSERT_FALSE(entry.ok());
    const std::string reg_path = base + "\\com.kestrilo.host";
    EXPECT_EQ(entry.error().text(), "Unsupported registry root in path: " + reg_path);
    HostRegistrationTest::expect_same_lines(
        out.str(), "[add_windows_registry_entry] reg_path: " + reg_path + R"(
[add_windows_registry_entry] manifest_path (display): \\?\C:\m/dir\x.json
[add_windows_registry_entry] manifest_path (debug): "\\\\?\\C:\\m/dir\\x.json"
[add_windows_registry_entry] manifest_path_str: C:\m\dir\x.json
)");
  }
}

}  // namespace
}  // namespace kestrilo
