/*
 * Checks the embedded asset table against the fixture site on disk. The table must hold every file
 * under its exact key and decompress it to the same bytes. The script hashes must be the SHA-256
 * of each script. The tests also cover serve_asset's fall-backs and the path normalisation and
 * MIME lookup behind them.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "kestrilo/shell/assets.hpp"

namespace kestrilo::test {
const shell::EmbeddedAssets& fixture_assets();  // tests/fixtures/site, embedded by the build
}

namespace kestrilo::shell {
namespace {

const EmbeddedAssets& site() { return test::fixture_assets(); }

std::string fixture_file(const std::string& key) {
  // A file that cannot be opened reads as an empty string, so a wrong key shows up as a body
  // mismatch rather than an exception.
  std::ifstream in(std::string(KESTRILO_FIXTURE_SITE) + key, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, EveryFileIsFoundAndDecompressesToItsBytes) {
  std::size_t on_disk = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(KESTRILO_FIXTURE_SITE)) {
    if (!item.is_regular_file()) continue;
    ++on_disk;
    // Keys are "/" plus the relative path with forward slashes, for example "/assets/logo.svg".
    std::string key =
        "/" + std::filesystem::relative(item.path(), KESTRILO_FIXTURE_SITE).generic_string();
    const EmbeddedFile* file = site().find(key);
    ASSERT_NE(file, nullptr) << key;
    EXPECT_EQ(file->path, key);
    // The compressed copy may be larger than the raw file, but by fewer than 16 bytes.
    EXPECT_LT(file->brotli.size(), file->size + 16) << key;
    auto bytes = decompress(*file);
    ASSERT_TRUE(bytes.ok()) << key;
    EXPECT_EQ(*bytes, fixture_file(key)) << key;
  }
  // Matching the count to the files on disk proves the table holds no extra entries.
  EXPECT_EQ(site().files().size(), on_disk);
  // find looks up exact keys only: it does not normalise, it is case-sensitive, it does not match
  // prefixes, and it does not treat a folder as a file.
  for (const char* absent : {"", "/", "index.html", "/INDEX.HTML", "/assets", "/assets/logo.sv",
                             "/assets/logo.svgx", "/nothing"}) {
    EXPECT_EQ(site().find(absent), nullptr) << absent;
  }
}

TEST(EmbeddedAssets, ScriptHashesAreTheSha256OfEachScript) {
  std::vector<std::string> expected;
  for (const auto& file : site().files()) {
    if (!file.path.ends_with(".js")) continue;
    std::string raw = *decompress(file);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(raw.data(), raw.size(), digest, &length, EVP_sha256(), nullptr), 1);
    unsigned char b64[64];
    // Base64 turns the 32-byte digest into 44 characters. With the 8 characters of "'sha256-" and
    // the closing quote that makes 53, which is the length checked below.
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
    expected.push_back("'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'");
  }
  // The fixture holds exactly two scripts, and the hashes must come in the same order as the
  // files.
  ASSERT_EQ(expected.size(), 2u);
  std::vector<std::string> actual(site().script_hashes().begin(), site().script_hashes().end());
  EXPECT_EQ(actual, expected);
  for (const auto& h : actual) EXPECT_EQ(h.size(), 53u);
}

struct ServeCase {
  std::string request;
  std::string served;  // the file answered
  std::string mime;
};

class AssetServing : public testing::TestWithParam<ServeCase> {};

// The body is compared with the file on disk, so serve_asset must answer decompressed bytes.
TEST_P(AssetServing, AnswersTheRightFileWithStatus200) {
  const auto& c = GetParam();
  AssetResponse response = serve_asset(site(), c.request);
  EXPECT_EQ(response.status, 200) << c.request;
  EXPECT_EQ(response.mime_type, c.mime) << c.request;
  EXPECT_EQ(response.body, fixture_file(c.served)) << c.request;
}

// "/assets%2Flogo.svg" finds the file because percent-decoding happens before the lookup.
// "logo.svg//" loses only one slash and falls back to the page. An invalid escape or a byte that
// decodes to U+FFFD names no file, so it falls back as well.
INSTANTIATE_TEST_SUITE_P(
    Rules, AssetServing,
    testing::Values(ServeCase{"/", "/index.html", "text/html"},
                    ServeCase{"", "/index.html", "text/html"},
                    ServeCase{"/index.html", "/index.html", "text/html"},
                    // in-app routes and missing files get the page frame, never an error status
                    ServeCase{"/main/account", "/index.html", "text/html"},
                    ServeCase{"/main/account/", "/index.html", "text/html"},
                    ServeCase{"/assets/no-such-icon.svg", "/index.html", "text/html"},
                    // one trailing slash removed, percent-decoding
                    ServeCase{"/assets/logo.svg", "/assets/logo.svg", "image/svg+xml"},
                    ServeCase{"/assets/logo.svg/", "/assets/logo.svg", "image/svg+xml"},
                    ServeCase{"/assets/l%6Fgo.svg", "/assets/logo.svg", "image/svg+xml"},
                    ServeCase{"/assets%2Flogo.svg", "/assets/logo.svg", "image/svg+xml"},
                    ServeCase{"/assets/logo.svg//", "/index.html", "text/html"},
                    ServeCase{"/assets/%ZZlogo.svg", "/index.html", "text/html"},
                    ServeCase{"/assets/%FFlogo.svg", "/index.html", "text/html"},
                    // ".html" and "/index.html" fall-backs
                    ServeCase{"/about", "/about.html", "text/html"},
                    ServeCase{"/docs", "/docs/index.html", "text/html"},
                    ServeCase{"/docs/", "/docs/index.html", "text/html"},
                    // query and fragment do not take part
                    ServeCase{"/main-ABCDEFGH.js?v=3", "/main-ABCDEFGH.js", "text/javascript"},
                    ServeCase{"/styles-ABCDEFGH.css#top", "/styles-ABCDEFGH.css", "text/css"},
                    ServeCase{"/assets/check.png", "/assets/check.png", "image/png"},
                    ServeCase{"/assets/fonts/Inter-Regular.woff2",
                              "/assets/fonts/Inter-Regular.woff2", "font/woff2"}));

TEST(AssetServing, NormalisesRequestPaths) {
  EXPECT_EQ(normalize_asset_path("/"), "/index.html");
  EXPECT_EQ(normalize_asset_path("/a%20b"), "/a b");
  EXPECT_EQ(normalize_asset_path("/%e2%82%ac"), "/\xE2\x82\xAC");
  // A lone invalid byte, or a truncated UTF-8 sequence as with "%C3", becomes the U+FFFD
  // replacement character.
  EXPECT_EQ(normalize_asset_path("/%FF"), "/\xEF\xBF\xBD");
  EXPECT_EQ(normalize_asset_path("/%C3"), "/\xEF\xBF\xBD");
  // Malformed escapes are kept literally rather than rejected.
  EXPECT_EQ(normalize_asset_path("/%zz%4"), "/%zz%4");
  // A missing leading slash is added, and one trailing slash is removed.
  EXPECT_EQ(normalize_asset_path("x/"), "/x");
}

TEST(AssetServing, KnowsTheMimeTypesOfThePage) {
  // The extension is matched without regard to case, and a dot in a folder name does not count as
  // an extension.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"/a.html", "text/html"},
      {"/a.css", "text/css"},
      {"/a.js", "text/javascript"},
      {"/a.svg", "image/svg+xml"},
      {"/a.png", "image/png"},
      {"/a.gif", "image/gif"},
      {"/a.woff", "font/woff"},
      {"/a.woff2", "font/woff2"},
      {"/a.ttf", "font/ttf"},
      {"/a.eot", "application/vnd.ms-fontobject"},
      {"/a.json", "application/json"},
      {"/A.PNG", "image/png"},
      {"/dir.d/file", "application/octet-stream"}};
  for (const auto& [path, mime] : kinds) EXPECT_EQ(mime_type_for(path), mime) << path;
}

}  // namespace
}  // namespace kestrilo::shell
