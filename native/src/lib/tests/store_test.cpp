// The key-value store through the bridge, as a page drives it: a file that cannot be read is
// kept aside, never written over, and what a killed save left behind goes at start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "headless_app.hpp"
#include "kestrilo/shell/plugins.hpp"
#include "kestrilo/test_support/files.hpp"

namespace kestrilo::shell {
namespace {

namespace fs = std::filesystem;
using test::HeadlessApp;
using Reply = HeadlessBackend::Reply;

// The data folder of the application, as the store finds it.
fs::path data_folder(const test::TempFolders& folders) {
  // The store is expected to keep its files under the data folder below the temporary root, so a
  // change to where the store writes must change this path too.
  return folders.root() / "data" / "com.orvalis.kestrilo";
}

// The files of `folder` whose names begin with `prefix`.
std::vector<fs::path> files_named(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> found;
  // Only the folder's own entries are listed, not those of sub-folders, and in no set order; a
  // missing folder makes the iterator throw.
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

// Runs the application with the store plugin and `script`; answers what it wrote to standard
// error meanwhile.
std::string run_with_store(test::Script script) {
  HeadlessApp app;
  app.builder.plugin(plugins::store());
  // Capture starts before the run, so anything the application prints while the script runs is
  // caught; it is read back only after run returns.
  testing::internal::CaptureStderr();
  auto code = app.run(std::move(script));
  std::string err = testing::internal::GetCapturedStderr();
  // EXPECT rather than ASSERT, so the captured text is still returned when the run fails; the
  // error is read only when the code holds one.
  EXPECT_TRUE(code.ok()) << (code ? "" : code.error().message);
  return err;
}

Json at(const char* key) { return {{"path", "settings.json"}, {"key", key}}; }
Json setting(const char* key, Json value) {
  Json args = at(key);
  args["value"] = std::move(value);
  return args;
}

int lines_with(const std::string& text, const std::string& part) {
  int count = 0;
  // Counts occurrences, not lines: after each hit the search goes on one character later, so two
  // store messages on one line still count 2.
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at) ++count;
  return count;
}

// `depth` objects one inside the other.
std::string nested_objects(std::size_t depth) {
  std::string text;
  // For depth 2 this builds {"a":{"a":1}}; the test asks for a million levels.
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text.append(depth, '}');
  return text;
}

struct UnreadableCase {
  const char* what;
  std::string bytes;
};

TEST(Store, AFileThatCannotBeReadIsKeptAsideAndTheStoreStartsEmpty) {
  // Each text must be refused as a store: broken syntax, a top-level value other than an object,
  // bad encoding, a byte-order mark, trailing content, a lone surrogate escape and extreme nesting
  // all count as unreadable.
  const std::vector<UnreadableCase> cases = {
      {"truncated", R"({"theme": "dark", "size": 1)"},
      {"an array", R"(["theme", "dark"])"},
      {"a text", R"("theme")"},
      {"a number", "5"},
      {"an invalid byte",
       "{\"theme\": \"d\xff"
       "rk\"}"},
      {"a lone byte-order mark", "\xef\xbb\xbf"},
      {"empty", ""},
      {"two values", R"({"theme": "dark"} {})"},
      {"a byte-order mark first", "\xef\xbb\xbf{\"theme\": \"dark\"}"},
      {"half a surrogate pair", R"({"theme": "\ud800"})"},
      {"nested a million levels", nested_objects(1000000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh folders for each case, so a file kept aside by one case cannot be counted by the next.
    test::TempFolders folders;
    const fs::path dir = data_folder(folders);
    fs::create_directories(dir);
    test::write_file(dir / "settings.json", c.bytes);
    const std::string err = run_with_store([](HeadlessBackend& page, const AppHandle&) {
      // get answers a pair: the value, and whether the key was found.
      EXPECT_EQ(page.call("main", "plugin:store|get", at("theme")).value,
                Json::array({nullptr, false}));
      EXPECT_EQ(page.call("main", "plugin:store|length", {{"path", "settings.json"}}).value, 0);
      EXPECT_TRUE(page.call("main", "plugin:store|set", setting("next", 1)).ok);
      // Read again, the new file is the store's; nothing more is kept aside.
      EXPECT_TRUE(page.call("main", "plugin:store|reload", {{"path", "settings.json"}}).ok);
      EXPECT_EQ(page.call("main", "plugin:store|get", at("next")).value, Json::array({1, true}));
    });
    const auto aside = files_named(dir, "settings.json.unreadable-");
    ASSERT_EQ(aside.size(), 1u) << "the unreadable file was not kept aside";
    // The file kept aside holds the original bytes unchanged.
    EXPECT_EQ(test::read_file(aside[0]), c.bytes);
    EXPECT_EQ(Json::parse(test::read_file(dir / "settings.json")), Json({{"next", 1}}));
    // Exactly one store message, and it names the file kept aside.
    EXPECT_EQ(lines_with(err, "store: "), 1) << err;
    EXPECT_NE(err.find(aside[0].filename().string()), std::string::npos) << err;
  }
}

TEST(Store, AReadableFileIsTheStoresAndAMissingOneAnEmptyStore) {
  test::TempFolders folders;
  const fs::path dir = data_folder(folders);
  fs::create_directories(dir);
  // A leading tab, spaces around the colon, a nested array and object and a trailing newline must
  // all still read as a store.
  test::write_file(dir / "settings.json", "\t{\"theme\" : \"dark\", \"n\": [1, {}]}\n");
  const std::string err = run_with_store([](HeadlessBackend& page, const AppHandle&) {
    EXPECT_EQ(page.call("main", "plugin:store|get", at("theme")).value,
              Json::array({"dark", true}));
    Json other = {{"path", "other.json"}, {"key", "x"}};
    EXPECT_EQ(page.call("main", "plugin:store|get", other).value, Json::array({nullptr, false}));
  });
  EXPECT_TRUE(files_named(dir, "settings.json.unreadable-").empty());
  // A get on a store with no file answers not found and does not create the file.
  EXPECT_FALSE(fs::exists(dir / "other.json"));
  EXPECT_EQ(err.find("store: "), std::string::npos) << err;
}

TEST(Store, WhatAKilledSaveLeftBesideAStoreGoesAtStart) {
  test::TempFolders folders;
  const fs::path dir = data_folder(folders);
  fs::create_directories(dir / ".folder.new-abcdefghij");
  const std::string whole(1 << 20, 'x');
  // Names that start-up must remove: a dot, a non-empty name, ".new-" and ten lowercase letters or
  // digits; the store file itself need not exist, as other.json and x show.
  const std::vector<std::string> ours = {".settings.json.new-abcdefghij",
                                         ".other.json.new-0123456789", ".x.new-zz00zz00zz"};
  // Near misses that must survive: upper case, nine or eleven characters, no leading dot, ".old-",
  // and no name before ".new-".
  const std::vector<std::string> kept = {"settings.json",
                                         ".settings.json.new-ABCDEFGHIJ",
                                         ".settings.json.new-abcdefghi",
                                         "settings.json.new-abcdefghij",
                                         ".settings.json.new-abcdefghijk",
                                         ".settings.json.old-abcdefghij",
                                         ".new-abcdefghij"};
  for (const auto& name : ours) test::write_file(dir / name, whole);
  for (const auto& name : kept) test::write_file(dir / name, "{}");
  // The script makes no store call, so the leftovers must be gone from start-up alone.
  run_with_store([](HeadlessBackend&, const AppHandle&) {});
  for (const auto& name : ours) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  // A directory with a matching name is left in place.
  EXPECT_TRUE(fs::is_directory(dir / ".folder.new-abcdefghij"));
}

}  // namespace
}  // namespace kestrilo::shell
