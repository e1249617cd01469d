/*
 * Checks Windows-only behaviour of the platform layer, often reading results back through the
 * Win32 API directly, so that the stored form is tested and not only the round trip. The tests set
 * process environment variables and write keys below the current user's registry hive. The
 * replacing-write test holds a file open with a raw handle to force the move step to fail.
 */
#include <windows.h>
//
#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "kestrilo/platform/environment.hpp"
#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/platform/known_folders.hpp"
#include "kestrilo/platform/registry.hpp"
#include "kestrilo/platform/text.hpp"
#include "kestrilo/platform/thread.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/scoped_env.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::platform {

namespace {

namespace fs = std::filesystem;

// 0xD800 is a high surrogate with no low one after it, so conversion to UTF-8 fails and the
// variable reads as absent; the last call deletes the variable again.
TEST(EnvironmentWindows, AnUnpairedSurrogateCountsAsAbsent) {
  const wchar_t value[] = {L'a', static_cast<wchar_t>(0xD800), L'z', 0};
  SetEnvironmentVariableW(L"KESTRILO_TEST_VAR", value);
  EXPECT_EQ(environment_variable("KESTRILO_TEST_VAR"), std::nullopt);
  SetEnvironmentVariableW(L"KESTRILO_TEST_VAR", nullptr);
}

TEST(EnvironmentWindows, LongValuesAreReadWhole) {
  // 5000 characters exceed the 256-character first buffer, so the read must grow its buffer and
  // try again.
  const std::string long_value(5000, 'v');
  const test::ScopedEnv variable("KESTRILO_TEST_VAR", long_value);
  EXPECT_EQ(environment_variable("KESTRILO_TEST_VAR"), std::optional<std::string>(long_value));
}

TEST(JoinPathWindows, BackslashRules) {
  struct Case {
    const wchar_t* folder;
    const wchar_t* piece;
    const wchar_t* joined;
  };
  // A separator is added only when the folder is not empty, does not already end in a backslash or
  // slash, and is not a bare drive such as C:, where C:x is relative to that drive; slashes inside
  // the piece are kept as given.
  const Case cases[] = {
      {L"C:\\Users\\u\\AppData\\Local", L"Google/Chrome/User Data/NativeMessagingHosts",
       L"C:\\Users\\u\\AppData\\Local\\Google/Chrome/User Data/NativeMessagingHosts"},
      {L"C:\\dir\\", L"x", L"C:\\dir\\x"},
      {L"C:\\dir/", L"x", L"C:\\dir/x"},
      {L"C:", L"x", L"C:x"},
      {L"", L"Microsoft", L"Microsoft"},
      {L"\\\\?\\C:\\app", L"assets", L"\\\\?\\C:\\app\\assets"},
      {L"rel", L"x", L"rel\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_path(c.folder, c.piece).native(), std::wstring(c.joined));
  }
}

TEST(RegistryWindows, DefaultValueIsRegSzUtf16WithItsTerminator) {
  const std::string subkey = "Software\\KestriloTests\\RegSz";
  auto key = CurrentUserKey::create(subkey);
  ASSERT_TRUE(key.ok()) << key.error().text();
  ASSERT_TRUE(key->set_default_value("C:\\m\xC3\xA4.json").ok());
  DWORD type = 0;
  DWORD size = 0;
  // A null buffer asks only for the size in bytes, which for REG_SZ counts the terminating zero.
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\KestriloTests\\RegSz", nullptr,
                         RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, (10U + 1U) * 2U);  // "C:\mä.json" is 10 UTF-16 units, then the zero
  std::vector<wchar_t> data(size / 2);
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\KestriloTests\\RegSz", nullptr,
                         RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(data.data()), std::wstring(L"C:\\m\u00E4.json"));
}

TEST(RegistryWindows, SettingTheDefaultValueAgainLeavesOtherValuesAlone) {
  const std::string subkey = "Software\\KestriloTests\\Others";
  const wchar_t* wide_key = L"Software\\KestriloTests\\Others";
  {
    auto key = CurrentUserKey::create(subkey);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->set_default_value("first").ok());
  }
  const wchar_t other[] = L"kept";
  // sizeof other is 10 bytes: four characters and the zero, each 2 bytes.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, wide_key, L"Other", REG_SZ, other, sizeof other),
            ERROR_SUCCESS);
  {
    auto key = CurrentUserKey::create(subkey);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->set_default_value("second").ok());
  }
  EXPECT_EQ(*read_default_value(subkey), std::optional<std::string>("second"));
  wchar_t data[16] = {};
  DWORD size = sizeof data;
  ASSERT_EQ(
      RegGetValueW(HKEY_CURRENT_USER, wide_key, L"Other", RRF_RT_REG_SZ, nullptr, data, &size),
      ERROR_SUCCESS);
  // Creating the key again and setting its default must not clear values set by anything else.
  EXPECT_EQ(std::wstring(data), L"kept");
}

TEST(WriteFileReplacingWindows, ATargetHeldOpenStaysWholeAndNoNewFileIsLeft) {
  const test::TempFolder scratch("kestrilo-replace");
  const fs::path target = scratch.path() / "settings.json";
  test::write_file(target, "the old store");
  // Opened without FILE_SHARE_DELETE, the file cannot be renamed over.
  const HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The rename over the held file fails, so the call must report the move step while the old
  // contents stay and the temporary file is deleted.
  const auto written = write_file_replacing(target, "new");
  CloseHandle(held);
  ASSERT_FALSE(written.ok());
  const std::string step = "cannot move the new file to " + path_to_utf8(target) + ": ";
  EXPECT_EQ(written.error().message.rfind(step, 0), 0U) << written.error().message;
  EXPECT_TRUE(written.error().os_code.has_value());
  EXPECT_EQ(test::read_file(target), "the old store");
  // One entry: the target alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
  // Let go, it is replaced.
  ASSERT_TRUE(write_file_replacing(target, "new").ok());
  EXPECT_EQ(test::read_file(target), "new");
}

TEST(NewThreadWindows, RunsWithAtLeastTheAskedStack) {
  // 8 MiB and 24 MiB, both above the 1 MiB that the shared tests ask for.
  for (const std::size_t asked : {std::size_t{8} << 20, std::size_t{24} << 20}) {
    auto reserved = run_on_new_thread("platform-test", asked, [] {
      ULONG_PTR low = 0;
      ULONG_PTR high = 0;
      GetCurrentThreadStackLimits(&low, &high);
      // High minus low is the stack range reserved for the calling thread, which must cover the
      // size asked for.
      return static_cast<std::size_t>(high - low);
    });
    ASSERT_TRUE(reserved.ok()) << reserved.error().text();
    EXPECT_GE(*reserved, asked);
  }
}

TEST(KnownFoldersWindows, TheSystemFolderHoldsTheSystemsPrograms) {
  const auto folder = system_folder();
  ASSERT_TRUE(folder.ok()) << folder.error().text();
  EXPECT_TRUE(folder->is_absolute());
  std::wstring name = folder->filename().native();
  // Lower-cased because Windows file names ignore case and the reported spelling of system32 can
  // vary.
  for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
  EXPECT_EQ(name, L"system32");
  EXPECT_TRUE(fs::exists(*folder / "msiexec.exe"));
}

TEST(ErrorTextWindows, SystemMessageThenNumber) {
  const std::string text = os_error(ERROR_FILE_NOT_FOUND).text();
  EXPECT_NE(text.find(" (os error 2)"), std::string::npos) << text;
  // System messages end in a line break, which os_error strips.
  EXPECT_EQ(text.find('\r'), std::string::npos) << "no line end is kept";
}

}  // namespace
}  // namespace kestrilo::platform
