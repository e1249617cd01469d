// The update feed as the service builds it from its releases folder, read by the updater's own
// reader: whatever release the catalog offers, every client can use the document; a release
// that a client could not read is refused once in the log and the newest readable one served.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "feed/release_catalog.hpp"
#include "kestrilo/formats/https_url.hpp"
#include "kestrilo/formats/minisign.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/temp_folder.hpp"
#include "log/json_log.hpp"
#include "update_feed.hpp"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string> kTargets = {"windows-x86_64-nsis", "windows-x86_64"};

class FeedReader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    log_file_ = std::tmpfile();
    log_ = std::make_unique<online::JsonLog>(log_file_);
    catalog_ = std::make_unique<online::ReleaseCatalog>(root_, *log_);
  }
  void TearDown() override {
    catalog_.reset();
    log_.reset();
    std::fclose(log_file_);
  }

  // A release folder; every platform that names a "file" gets that file, signed.
  void publish(const std::string& folder, const json& manifest) {
    const json platforms = manifest.value("platforms", json::object());
    for (const auto& [target, entry] : platforms.items()) {
      if (!entry.is_object() || !entry.contains("file")) continue;
      const std::string name = entry["file"];
      const std::string content = "package for " + target;
      test::write_file(root_ / folder / name, content);
      const auto bytes =
          std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
      test::write_file(root_ / folder / (name + ".minisig"),
                       minisign::sign(key_, bytes, "file:" + name, "t"));
    }
    test::write_file(root_ / folder / "release.json", manifest.dump());
  }

  // The feed the service would answer, as the updater of version `running` reads it.
  std::optional<updater::UpdateOffer> read_feed(const std::string& running = "0.0.1") {
    const auto release = catalog_->newest();
    if (!release) return std::nullopt;
    const auto body = online::ReleaseCatalog::feed_document(*release, "https://svc.test").dump();
    return updater::read_update_feed(body, *updater::SemanticVersion::parse(running), kTargets);
  }

  // The log's release_skipped lines for `folder`.
  std::vector<json> skipped(const std::string& folder) {
    std::vector<json> lines;
    std::istringstream in(log_text());
    for (std::string line; std::getline(in, line);) {
      json entry = json::parse(line);
      if (entry["event"] == "release_skipped" && entry["folder"] == folder) {
        lines.push_back(std::move(entry));
      }
    }
    return lines;
  }

  std::string log_text() {
    std::fflush(log_file_);
    std::rewind(log_file_);
    std::stringstream text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, log_file_)) text.write(buffer, n);
    std::fseek(log_file_, 0, SEEK_END);
    return text.str();
  }

  const test::TempFolder folder_{"kestrilo-feed"};
  const fs::path root_ = folder_.path();
  std::FILE* log_file_ = nullptr;
  std::unique_ptr<online::JsonLog> log_;
  std::unique_ptr<online::ReleaseCatalog> catalog_;
  minisign::SecretKey key_ = minisign::generate_secret_key();
};

json one_file(const char* target = "windows-x86_64", const char* file = "Kestrilo-setup.exe") {
  return {{target, {{"file", file}}}};
}

// The base64 of a short text: a signature the updater can decode.
constexpr const char* kRemoteSignature = "dW50cnVzdGVkIGNvbW1lbnQ6IHg=";

// A release whose one package lives elsewhere.
json remote(const std::string& url, const std::string& signature = kRemoteSignature) {
  return {{"platforms", {{"windows-x86_64", {{"url", url}, {"signature", signature}}}}}};
}

TEST_F(FeedReader, EveryAcceptedReleaseFormIsReadableByTheUpdater) {
  struct Case {
    const char* name;
    json manifest;
    const char* url_end;  // the end of the package address the updater picks
  };
  const json remote = {{"url", "https://cdn.example/Kestrilo-2.0.0.exe"},
                       {"signature", "dW50cnVzdGVkIGNvbW1lbnQ6IHg="}};
  const std::vector<Case> cases = {
      {"package file, no date (the file's time)",
       {{"version", "2.0.0"}, {"platforms", one_file()}},
       "/v1/releases/r/Kestrilo-setup.exe"},
      {"notes and a UTC date",
       {{"version", "2.0.0"},
        {"notes", "Faster checks"},
        {"pub_date", "2026-12-01T09:00:00Z"},
        {"platforms", one_file()}},
       "Kestrilo-setup.exe"},
      {"date with fraction and offset",
       {{"version", "2.0.0"},
        {"pub_date", "2024-02-29T23:59:60.25-05:30"},
        {"platforms", one_file()}},
       "Kestrilo-setup.exe"},
      {"lower-case date letters",
       {{"version", "2.0.0"}, {"pub_date", "2026-12-01t09:00:00z"}, {"platforms", one_file()}},
       "Kestrilo-setup.exe"},
      {"empty notes",
       {{"version", "2.0.0"}, {"notes", ""}, {"platforms", one_file()}},
       "Kestrilo-setup.exe"},
      {"pre-release with build part",
       {{"version", "2.0.0-rc.1+exp.5"}, {"platforms", one_file()}},
       "Kestrilo-setup.exe"},
      {"remote package",
       {{"version", "2.0.0"}, {"platforms", {{"windows-x86_64", remote}}}},
       "cdn.example/Kestrilo-2.0.0.exe"},
      {"installer kind named, other targets beside it",
       {{"version", "2.0.0"},
        {"platforms",
         {{"windows-x86_64-nsis", {{"file", "a.exe"}}},
          {"windows-x86_64-msi", {{"file", "a.msi"}}},
          {"linux-x86_64", {{"file", "a.tar.gz"}}}}}},
       "a.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    publish("r", c.manifest);
    std::optional<updater::UpdateOffer> offer;
    ASSERT_NO_THROW(offer = read_feed()) << log_text();
    ASSERT_TRUE(offer) << log_text();
    EXPECT_EQ(offer->version, c.manifest["version"]);
    EXPECT_TRUE(offer->url.ends_with(c.url_end)) << offer->url;
    EXPECT_FALSE(offer->signature.empty());
    if (c.manifest.contains("pub_date")) {
      EXPECT_EQ(offer->pub_date, c.manifest["pub_date"]);
    }
    EXPECT_FALSE(offer->pub_date.empty()) << "a date is always given";
    EXPECT_EQ(offer->notes, c.manifest.value("notes", ""));
  }
  // A version no greater than the running one offers nothing, and is no error either.
  fs::remove_all(root_);
  publish("r", {{"version", "1.4.0"}, {"platforms", one_file()}});
  EXPECT_FALSE(read_feed("1.4.0"));
}

TEST_F(FeedReader, AReleaseNoClientCouldReadIsRefusedOnceAndTheNewestReadableServed) {
  publish("1.5.0",
          {{"version", "1.5.0"}, {"pub_date", "2026-11-01T09:00:00Z"}, {"platforms", one_file()}});
  struct Bad {
    const char* folder;
    json manifest;
    const char* reason;
  };
  const std::vector<Bad> bad = {
      {"2.0.0", {{"version", "2.0.0"}, {"pub_date", "2026-12-01 09:00:00Z"}}, "pub_date"},
      {"2.1.0", {{"version", "2.1.0"}, {"pub_date", "2026-02-30T09:00:00Z"}}, "pub_date"},
      {"2.2.0", {{"version", "2.2.0"}, {"pub_date", 20261201}}, "pub_date"},
      {"2.3.0", {{"version", "v2.3"}}, "semantic version"},
      {"2.4.0",
       {{"version", "2.4.0"},
        {"platforms", {{"windows-x86_64", {{"url", ""}, {"signature", "c2ln"}}}}}},
       "neither a file nor a url and signature"},
      {"2.5.0",
       {{"version", "2.5.0"},
        {"platforms", {{"windows-x86_64", {{"url", "https://h/p"}, {"signature", ""}}}}}},
       "neither a file nor a url and signature"},
      // Packages elsewhere that the updater would refuse to fetch or to check.
      {"2.6.0", remote("http://cdn.example/Kestrilo-2.6.0.exe"), "not an absolute https address"},
      {"2.7.0", remote("/downloads/Kestrilo-2.7.0.exe"), "not an absolute https address"},
      {"2.8.0", remote("//cdn.example/Kestrilo-2.8.0.exe"), "not an absolute https address"},
      {"2.9.0", remote("cdn.example/Kestrilo-2.9.0.exe"), "not an absolute https address"},
      {"2.10.0", remote("https://cdn.example/Kestrilo 2.10.0.exe"),
       "not an absolute https address"},
      {"2.11.0", remote("https://user:secret@cdn.example/a.exe"), "not an absolute https address"},
      {"2.12.0", remote("https://cdn.example/a.exe", "not base64!"),
       "signature that is not base64"},
      {"2.13.0", remote("https://cdn.example/a.exe", "c2lnbmF0dXJl="),
       "signature that is not base64"},
      {"2.14.0", remote("https://cdn.example/a.exe", "c2ln bmF0dXJl"),
       "signature that is not base64"},
      // One bad member hides no good release either: the whole release is refused.
      {"2.15.0",
       {{"version", "2.15.0"},
        {"platforms",
         {{"windows-x86_64", {{"file", "Kestrilo-setup.exe"}}},
          {"windows-x86_64-msi",
           {{"url", "http://cdn.example/a.msi"}, {"signature", kRemoteSignature}}}}}},
       "not an absolute https address"},
  };
  for (const auto& b : bad) {
    json manifest = b.manifest;
    if (!manifest.contains("version")) manifest["version"] = b.folder;
    if (!manifest.contains("platforms")) manifest["platforms"] = one_file();
    publish(b.folder, manifest);
  }
  // Clients ask often; each refusal is told once.
  for (int i = 0; i < 5; ++i) {
    const auto offer = read_feed("1.4.0");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->version, "1.5.0");
    EXPECT_TRUE(formats::is_https_url(offer->url)) << offer->url;
    EXPECT_NO_THROW(minisign::base64_decode(offer->signature));
  }
  for (const auto& b : bad) {
    SCOPED_TRACE(b.folder);
    const auto lines = skipped(b.folder);
    ASSERT_EQ(lines.size(), 1u) << log_text();
    EXPECT_NE(lines[0]["reason"].get<std::string>().find(b.reason), std::string::npos) << lines[0];
  }
  // An empty signature file signs nothing.
  fs::remove_all(root_);
  publish("3.0.0", {{"version", "3.0.0"}, {"platforms", one_file()}});
  test::write_file(root_ / "3.0.0" / "Kestrilo-setup.exe.minisig", "");
  EXPECT_FALSE(catalog_->newest());
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A release.json that cannot be read, however it fails (nesting deep enough to exhaust a stack
// when written out, a number beyond a double, bytes that are not UTF-8, more after the value),
// costs that release alone: one line in the log, and the newest readable release is served.
TEST_F(FeedReader, AReleaseJsonThatCannotBeReadCostsThatReleaseAlone) {
  publish("1.5.0", {{"version", "1.5.0"}, {"platforms", one_file()}});
  const std::string platforms =
      R"("platforms": {"windows-x86_64": {"file": "Kestrilo-setup.exe"}})";
  struct Bad {
    const char* folder;
    std::string text;
    const char* reason;
  };
  const std::vector<Bad> bad = {
      {"2.0.0", R"({"version": "2.0.0", "pub_date": )" + nested(150'000) + ", " + platforms + "}",
       "nested deeper than 512"},
      {"2.1.0", R"({"version": "2.1.0", "extra": )" + nested(513) + ", " + platforms + "}",
       "nested deeper than 512"},
      {"2.2.0", R"({"version": "2.2.0", "pub_date": )" + nested(400) + ", " + platforms + "}",
       "pub_date a JSON array is not an RFC 3339"},
      {"2.3.0", R"({"version": 1e400, )" + platforms + "}", "no version"},
      {"2.4.0", R"({"version": "2.4.0", "notes": 1e400, )" + platforms + "}", "notes is not text"},
      {"2.5.0", "{\"version\": \"2.5.0\", \"notes\": \"\xff\xfe\", " + platforms + "}",
       "not valid UTF-8"},
      {"2.6.0", R"({"version": "2.6.0", )" + platforms + "}" + std::string(1, '\0') + "{}",
       "more text after the value"},
  };
  for (const auto& b : bad) {
    publish(b.folder, {{"version", b.folder}, {"platforms", one_file()}});
    test::write_file(root_ / b.folder / "release.json", b.text);
  }
  // A number beyond a double where nothing reads it leaves the release whole.
  publish("1.4.5", {{"version", "1.4.5"}, {"platforms", one_file()}});
  test::write_file(root_ / "1.4.5" / "release.json",
                   R"({"version": "1.4.5", "size": 1e400, )" + platforms + "}");

  for (int i = 0; i < 5; ++i) {
    std::optional<updater::UpdateOffer> offer;
    ASSERT_NO_THROW(offer = read_feed("1.4.0")) << log_text();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->version, "1.5.0");
  }
  std::vector<std::string> versions;
  for (const auto& release : catalog_->releases()) versions.push_back(release.version);
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions, (std::vector<std::string>{"1.4.5", "1.5.0"}));

  for (const auto& b : bad) {
    SCOPED_TRACE(b.folder);
    const auto lines = skipped(b.folder);
    ASSERT_EQ(lines.size(), 1u) << log_text();
    const std::string reason = lines[0]["reason"];
    EXPECT_NE(reason.find(b.reason), std::string::npos) << reason;
    EXPECT_LT(reason.size(), 200u) << "the reason names the fault, it does not repeat the file";
  }
}

}  // namespace
}  // namespace kestrilo
