#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrilo/host_registration/shell_folders.hpp"
#include "kestrilo/platform/text.hpp"
#include "kestrilo/test_support/temp_folder.hpp"
#include "platform_test_support.hpp"
#include "windows_folders.hpp"

namespace kestrilo::testing_support {

namespace fs = std::filesystem;

// The shell's folders, as a test sets them; a missing folder answers with `*_error`.
class FakeShell : public ShellFolders {
 public:
  std::optional<fs::path> resources;
  std::optional<fs::path> app_data;
  std::string resource_error = "resource folder unknown";
  std::string app_data_error = "data folder unknown";

  platform::Result<fs::path> resource_dir() const override {
    if (resources) return *resources;
    return platform::Error{resource_error, std::nullopt};
  }
  platform::Result<fs::path> app_data_dir() const override {
    if (app_data) return *app_data;
    return platform::Error{app_data_error, std::nullopt};
  }
};

inline std::string utf8(const fs::path& path) { return platform::path_to_utf8(path); }

// A user's folders in a scratch folder: LOCALAPPDATA, APPDATA, the resource folder and the
// application data folder, with the registry stand-in (where there is one) beside them.
class HostRegistrationTest : public testing::Test {
 public:
  void SetUp() override {
    shell_.resources = resources_;
    shell_.app_data = root_ / "data" / "com.orvalis.kestrilo";
  }

  // Fills the placeholders of an expected text: {L}, {A} and {R} are the LOCALAPPDATA, APPDATA
  // and resource folders, {/} the system's separator. ":d" gives the form between the quotes
  // of the debug form and of the manifest's JSON (backslashes doubled), ":r" the registry form
  // (every "/" a backslash).
  std::string expand(std::string text) const {
    const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
    const std::pair<std::string, std::string> plain[] = {
        {"{L}", utf8(local_)}, {"{A}", utf8(roaming_)}, {"{R}", utf8(resources_)}, {"{/}", sep}};
    for (const auto& [key, value] : plain) {
      replace_all(text, key.substr(0, key.size() - 1) + ":d}", doubled(value));
      replace_all(text, key.substr(0, key.size() - 1) + ":r}", registry_form(value));
      replace_all(text, key, value);
    }
    return text;
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Compares two texts line by line, naming the first line that differs.
  static void expect_same_lines(const std::string& actual, const std::string& expected) {
    const auto a = lines(actual);
    const auto e = lines(expected);
    for (std::size_t i = 0; i < std::max(a.size(), e.size()); ++i) {
      EXPECT_EQ(i < a.size() ? a[i] : "<missing>", i < e.size() ? e[i] : "<none expected>")
          << "line " << i + 1;
    }
  }

  static void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  static std::string doubled(std::string text) {
    replace_all(text, "\\", "\\\\");
    return text;
  }
  static std::string registry_form(std::string text) {
    for (auto& c : text) {
      if (c == '/') c = '\\';
    }
    return text;
  }

  test::TempFolder scratch_{"kestrilo-hosts"};
  const fs::path root_ = scratch_.path();
  const platform::testing_support::IsolatedUserFolders user_folders_{root_};
  const test::WindowsFolders windows_{root_};
  const fs::path& local_ = windows_.local;
  const fs::path& roaming_ = windows_.roaming;
  const fs::path resources_ = root_ / "app";
  FakeShell shell_;
};

}  // namespace kestrilo::testing_support
