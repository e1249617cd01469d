/*
 * Tests the embedded asset table: paths are laid out into slots with displacements and a seed,
 * then looked up through EmbeddedAssets. Each file's size field holds its key's index, so a
 * successful lookup also shows which key it hit. Parameterised cases check that every key is found
 * and that near misses are not. Separate tests cover empty and mismatched tables and how the hash
 * depends on seed and key.
 */
#include "kestrilo/formats/asset_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrilo::formats {
namespace {

// A table of the given paths laid out as the embedder lays it out, each file's size its index.
struct BuiltTable {
  std::vector<std::string> keys;
  std::vector<EmbeddedFile> files;
  AssetTableLayout layout;
  EmbeddedAssets assets;

  explicit BuiltTable(std::vector<std::string> paths) : keys(std::move(paths)) {
    layout = lay_out_asset_table(keys);
    files.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // slot_of[i] is the slot chosen for keys[i]; the file is written there with size i.
      files[layout.slot_of[i]] = EmbeddedFile{keys[i], {}, i};
    }
    assets = EmbeddedAssets(files, layout.displacements, layout.seed, {});
  }
};

std::vector<std::string> numbered(std::string_view prefix, std::size_t count) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < count; ++i) keys.push_back(std::string(prefix) + std::to_string(i));
  return keys;
}

struct TableCase {
  const char* name;
  std::vector<std::string> keys;
};

class AssetTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(AssetTable, FindsEveryPathInItsOwnSlotAndNothingElse) {
  const BuiltTable table(GetParam().keys);
  const std::size_t n = table.keys.size();
  // One displacement per key.
  ASSERT_EQ(table.layout.displacements.size(), n);
  std::vector<std::size_t> slots = table.layout.slot_of;
  // The sorted slots equal 0..n-1 only if no two keys share a slot.
  std::sort(slots.begin(), slots.end());
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(slots[i], i) << "slots are not a permutation";

  for (std::size_t i = 0; i < n; ++i) {
    const EmbeddedFile* file = table.assets.find(table.keys[i]);
    ASSERT_NE(file, nullptr) << table.keys[i];
    EXPECT_EQ(file->size, i) << table.keys[i];
  }
  for (const std::string& key : table.keys) {
    // Near misses: one character appended, the last one removed, or a slash appended. Any that are
    // themselves keys are skipped, since e.g. "/chunk-10" without its last character is
    // "/chunk-1".
    for (const std::string& absent : {key + "x", key.substr(0, key.size() - 1), key + "/"}) {
      if (std::find(table.keys.begin(), table.keys.end(), absent) != table.keys.end()) continue;
      EXPECT_EQ(table.assets.find(absent), nullptr) << absent;
    }
  }
  EXPECT_EQ(table.assets.find("/not-embedded.html"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, AssetTable,
    ::testing::Values(TableCase{"one", {"/index.html"}},
                      TableCase{"two", {"/index.html", "/main.js"}},
                      TableCase{"site",
                                {"/index.html", "/main-4Q2Z.js", "/styles-9K.css", "/favicon.ico",
                                 "/assets/logo.svg", "/assets/fonts/inter.woff2",
                                 "/docs/index.html", "/3rdpartylicenses.txt"}},
                      // Neighbouring keys, and enough of them that buckets of several keys
                      // need displacements.
                      TableCase{"numbered", numbered("/chunk-", 500)},
                      TableCase{"long", numbered(std::string(300, 'p'), 64)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AssetTableLookup, AnEmptyOrMismatchedTableFindsNothing) {
  EXPECT_EQ(EmbeddedAssets().find("/index.html"), nullptr);
  EXPECT_TRUE(lay_out_asset_table({}).displacements.empty());

  // Displacements that do not match the files, as in a damaged table, are refused.
  const BuiltTable table({"/index.html", "/main.js", "/a.css"});
  // Two displacements for three files.
  const std::vector<std::uint32_t> short_displacements(2, 0);
  const EmbeddedAssets damaged(table.files, short_displacements, table.layout.seed, {});
  EXPECT_EQ(damaged.find("/index.html"), nullptr);
}

TEST(AssetTableLookup, TheSeedChangesTheHash) {
  // For these inputs, a different seed or a one-character change in the key changes the hash,
  // while the same key and seed give the same hash.
  EXPECT_NE(asset_hash("/index.html", 1), asset_hash("/index.html", 2));
  EXPECT_NE(asset_hash("/index.html", 1), asset_hash("/index.htm", 1));
  EXPECT_EQ(asset_hash("/index.html", 7), asset_hash("/index.html", 7));
}

}  // namespace
}  // namespace kestrilo::formats
