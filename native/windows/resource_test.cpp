// Reads this program's own resources (built from kestrilo.rc) back through the Windows API.
#include <windows.h>
//
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrilo/build_settings/build_settings.hpp"

namespace {

// Loads the version resource of the running executable, found through its own module path;
// failures are reported with EXPECT, so a broken lookup still returns a block, perhaps empty, and
// the checks below fail on it.
std::vector<char> version_block() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  EXPECT_GT(length, 0U);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &handle);
  EXPECT_GT(size, 0U);
  std::vector<char> block(size);
  EXPECT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
  return block;
}

std::wstring version_string(std::vector<char>& block, const wchar_t* name) {
  // Looks the name up in one fixed language and code-page table; the answer points into block, so
  // it is copied into a string at once.
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  wchar_t* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) {
    // A placeholder rather than empty text, so a missing entry shows up plainly in the failed
    // comparison.
    return L"<missing>";
  }
  return std::wstring(value);
}

// Widens each byte by itself, which is only right for ASCII text.
std::wstring wide(std::string_view text) { return std::wstring(text.begin(), text.end()); }

TEST(WindowsResources, VersionInformationRepeatsTheIdentity) {
  auto block = version_block();
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDU);
  // MAKELONG puts its second argument in the high word: MAKELONG(4, 1) is 0x00010004, major 1 and
  // minor 4.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(4, 1));  // 1.4
  EXPECT_EQ(fixed->dwFileVersionLS, 0U);              // .0.0
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(4, 1));
  EXPECT_EQ(fixed->dwProductVersionLS, 0U);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  EXPECT_EQ(version_string(block, L"CompanyName"), L"orvalis");
  EXPECT_EQ(version_string(block, L"FileDescription"), L"Kestrilo");
  EXPECT_EQ(version_string(block, L"ProductName"), L"Kestrilo");
  // The file version must follow the build settings, while the product version is fixed here.
  EXPECT_EQ(version_string(block, L"FileVersion"), wide(kestrilo::build_settings::version));
  EXPECT_EQ(version_string(block, L"ProductVersion"), L"1.4.0");
}

#pragma pack(push, 2)
// Packed to two bytes to match the stored layout: the group header is three WORDs, 6 bytes, so
// entries start at offset 6 rather than a padded 8, and each entry takes 14 bytes rather than 16.
struct IconGroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
struct IconGroup {
  WORD reserved, type, count;
  IconGroupEntry entries[1];
};
#pragma pack(pop)

TEST(WindowsResources, OneIconOf128PixelsAt32Bits) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(found, nullptr);
  const auto* group = static_cast<const IconGroup*>(LockResource(LoadResource(nullptr, found)));
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->type, 1);
  // count is asserted before entries[0] is read.
  ASSERT_EQ(group->count, 1);
  EXPECT_EQ(group->entries[0].width, 128);
  EXPECT_EQ(group->entries[0].height, 128);
  EXPECT_EQ(group->entries[0].bit_count, 32);
  HRSRC image = FindResourceW(nullptr, MAKEINTRESOURCEW(group->entries[0].id), RT_ICON);
  ASSERT_NE(image, nullptr);
  // The size recorded in the group must equal the size of the icon image it points to.
  EXPECT_EQ(SizeofResource(nullptr, image), group->entries[0].bytes);
}

TEST(WindowsResources, TheManifestAsksForCommonControlsSix) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  const auto* data = static_cast<const char*>(LockResource(LoadResource(nullptr, found)));
  // The text is bounded by the resource's size rather than by a terminating null.
  const std::string text(data, SizeofResource(nullptr, found));
  EXPECT_NE(text.find("name=\"Microsoft.Windows.Common-Controls\""), std::string::npos);
  EXPECT_NE(text.find("version=\"6.0.0.0\""), std::string::npos);
  EXPECT_NE(text.find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos);
}

}  // namespace
