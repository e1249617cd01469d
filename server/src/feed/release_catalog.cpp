/*
 * Builds the update feed from a folder of releases: each subfolder with a release.json is parsed
 * and checked into a Release, and one that fails is skipped with a warning instead of failing the
 * listing. releases() rereads every subfolder on each call, and newest() picks the highest
 * semantic version among them. package_file() maps a requested folder and file to a path only when
 * that release lists the file, and feed_document() turns one Release into the JSON the updater
 * reads. Skip warnings are deduplicated through a mutex-guarded set shared by all calls.
 */
#include "feed/release_catalog.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "kestrilo/formats/https_url.hpp"
#include "kestrilo/formats/json_text.hpp"
#include "kestrilo/formats/minisign.hpp"
#include "kestrilo/formats/rfc3339.hpp"

namespace kestrilo::online {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Gives nullopt only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A view over the string's own bytes, with no copy, so it is valid only while `text` lives.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Why a release.json that was read is of no use to a client.
class Unusable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The release that `manifest`, the release.json of the folder `dir` last changed at `modified`,
// describes. Throws Unusable.
Release release_from(const fs::path& dir, json& manifest,
                     std::optional<fs::file_time_type> modified) {
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) {
    throw Unusable("release.json has no version");
  }
  Release release;
  // The folder name goes into the download addresses that feed_document builds.
  release.folder = dir.filename().string();
  release.version = manifest["version"];
  const auto semver = formats::SemanticVersion::parse(release.version);
  // A version that fails to parse makes the whole release unusable, since newest() orders releases
  // by `semver`.
  if (!semver) throw Unusable("version \"" + release.version + "\" is not a semantic version");
  release.semver = *semver;
  if (manifest.contains("notes")) {
    if (!manifest["notes"].is_string()) throw Unusable("notes is not text");
    release.notes = manifest["notes"];
  }
  // A given pub_date must be valid; without one, the time release.json was last changed is used if
  // it could be read, and otherwise pub_date stays empty and feed_document leaves it out.
  if (manifest.contains("pub_date")) {
    // The updater refuses the whole feed document over a date in any other form.
    const auto& date = manifest["pub_date"];
    if (!date.is_string() || !formats::is_rfc3339(date.get<std::string>())) {
      // Named by its type alone when it is no text: a value of any size or depth may stand here.
      const std::string given = date.is_string() ? "\"" + date.get<std::string>() + "\""
                                                 : std::string("a JSON ") + date.type_name();
      throw Unusable("pub_date " + given +
                     " is not an RFC 3339 date-time such as \"2026-12-01T09:00:00Z\"");
    }
    release.pub_date = date;
  } else if (modified) {
    release.pub_date = formats::format_rfc3339(std::chrono::file_clock::to_sys(*modified));
  }
  // An empty platforms object is refused as well: a release with nothing to download is of no use.
  if (!manifest.contains("platforms") || !manifest["platforms"].is_object() ||
      manifest["platforms"].empty()) {
    throw Unusable("no platforms");
  }
  // One bad platform makes the whole release unusable, not just that platform.
  for (const auto& [target, entry] : manifest["platforms"].items()) {
    if (!entry.is_object()) throw Unusable("platform " + target + " is not an object");
    Release::Package package;
    if (entry.contains("file")) {
      // is_safe_name allows no path separators and no leading '.', so the file cannot name ".." or
      // lie outside `dir`.
      if (!entry["file"].is_string() || !is_safe_name(entry["file"].get<std::string>())) {
        throw Unusable("platform " + target + " names no safe file");
      }
      package.file = entry["file"];
      if (!fs::is_regular_file(dir / package.file)) {
        throw Unusable("package " + package.file + " is missing");
      }
      // The whole text of the .minisig file is base64-encoded, so the feed carries it as one
      // string; a missing or empty file refuses the release.
      const auto signature = read_text(dir / (package.file + ".minisig"));
      if (!signature || signature->empty()) {
        throw Unusable("package " + package.file + " has no .minisig signature");
      }
      package.signature = minisign::base64_encode(bytes(*signature));
    } else if (entry.contains("url") && entry.contains("signature") && entry["url"].is_string() &&
               entry["signature"].is_string() && !entry["url"].get<std::string>().empty() &&
               !entry["signature"].get<std::string>().empty()) {
      // The updater fetches only https addresses and decodes the signature before it checks
      // it: a package it would refuse must not hide the releases before it.
      package.url = entry["url"];
      package.signature = entry["signature"];
      if (!formats::is_https_url(package.url)) {
        throw Unusable("platform " + target + " has a url that is not an absolute https address");
      }
      try {
        minisign::base64_decode(package.signature);
      } catch (const minisign::FormatError&) {
        throw Unusable("platform " + target + " has a signature that is not base64");
      }
    } else {
      throw Unusable("platform " + target + " has neither a file nor a url and signature");
    }
    release.platforms.emplace(target, std::move(package));
  }
  return release;
}

}  // namespace

// Allows 1 to 255 letters, digits, '.', '_' or '-', not starting with '.': "app_1.2.tar.gz"
// passes, while ".hidden" and "a/b" fail.
bool is_safe_name(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name[0] != '.' &&
         name.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
             std::string::npos;
}

ReleaseCatalog::ReleaseCatalog(fs::path folder, JsonLog& log)
    : folder_(std::move(folder)), log_(log) {}

std::optional<Release> ReleaseCatalog::read_release(const fs::path& dir) const {
  const auto folder = dir.filename().string();
  const auto manifest_path = dir / "release.json";
  std::error_code ec;
  // When release.json is missing or its time cannot be read, `ec` is set, and 0 stands in the
  // report key for the unread time.
  const auto modified = fs::last_write_time(manifest_path, ec);
  auto skip = [&](const std::string& why) -> std::optional<Release> {
    // The change time is part of the report key, so editing release.json logs the same reason
    // again.
    report_skipped(folder, ec ? 0 : modified.time_since_epoch().count(), why);
    return std::nullopt;
  };
  if (!is_safe_name(folder)) return skip("folder name");
  const auto text = read_text(manifest_path);
  // A folder without release.json is skipped silently, not reported.
  if (!text) return std::nullopt;  // not published (yet)

  // Whatever a release.json holds costs that release alone, never the answer.
  try {
    json manifest = formats::parse_json_text(*text);
    return release_from(dir, manifest, ec ? std::nullopt : std::optional(modified));
  } catch (const formats::JsonTextError& e) {
    return skip(std::string("release.json is ") + e.what());
  } catch (const Unusable& e) {
    return skip(e.what());
  } catch (const std::exception& e) {
    return skip(std::string("release.json cannot be read: ") + e.what());
  }
}

void ReleaseCatalog::report_skipped(const std::string& folder, std::int64_t modified,
                                    const std::string& reason) const {
  // The folder is read at every question: one line per folder, state of its release.json and
  // reason, not one per request.
  std::string key = folder + '\n' + std::to_string(modified) + '\n' + reason;
  {
    std::lock_guard lock(reported_mutex_);
    // Once the set reaches kReportedLimit it is emptied whole, which bounds memory; lines already
    // logged may then be logged again.
    if (reported_.size() >= kReportedLimit) reported_.clear();
    // A key that is already in the set was logged before, so nothing is written.
    if (!reported_.insert(std::move(key)).second) return;
  }
  log_.warn("release_skipped", {{"folder", folder}, {"reason", reason}});
}

std::vector<Release> ReleaseCatalog::releases() const {
  std::vector<Release> found;
  std::error_code ec;
  // With the error_code form, a missing or unreadable folder gives an empty list instead of
  // throwing. Directory order is unspecified, so `found` has no set order.
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    if (!entry.is_directory()) continue;
    if (auto release = read_release(entry.path())) found.push_back(std::move(*release));
  }
  return found;
}

std::optional<Release> ReleaseCatalog::newest() const {
  std::optional<Release> best;
  for (auto& release : releases()) {
    // Uses a strict comparison, so of two equal versions the first one found wins, and that
    // depends on directory order.
    if (!best || release.semver > best->semver) best = std::move(release);
  }
  return best;
}

std::optional<fs::path> ReleaseCatalog::package_file(const std::string& folder,
                                                     const std::string& file) const {
  // Both names are checked before any path is built from them.
  if (!is_safe_name(folder) || !is_safe_name(file)) return std::nullopt;
  // Rereads the release, so a file is served only while its release is usable and lists that file.
  const auto release = read_release(folder_ / folder);
  if (!release) return std::nullopt;
  for (const auto& [target, package] : release->platforms) {
    if (package.file == file) return folder_ / folder / file;
  }
  return std::nullopt;
}

json ReleaseCatalog::feed_document(const Release& release, const std::string& base_url) {
  json platforms = json::object();
  for (const auto& [target, package] : release.platforms) {
    std::string url = package.url;
    if (!package.file.empty())
      url = base_url + "/v1/releases/" + release.folder + "/" + package.file;
    platforms[target] = {{"signature", package.signature}, {"url", url}};
  }
  json document = {{"version", release.version}, {"platforms", platforms}};
  if (!release.notes.empty()) document["notes"] = release.notes;
  if (!release.pub_date.empty()) document["pub_date"] = release.pub_date;
  return document;
}

}  // namespace kestrilo::online
