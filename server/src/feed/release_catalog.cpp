#include "feed/release_catalog.hpp"

#include <fstream>
#include <sstream>

#include <kestrilo/formats/rfc3339.hpp>

#include "minisign.hpp"

namespace kestrilo::service {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::string> read_text(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::span<std::uint8_t const> bytes(std::string const& text) {
  return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

}  // namespace

bool is_safe_name(std::string const& name) {
  return !name.empty() && name.size() <= 255 && name[0] != '.' &&
         name.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
             std::string::npos;
}

ReleaseCatalog::ReleaseCatalog(fs::path folder, JsonLog& log)
    : folder_(std::move(folder)), log_(log) {}

std::optional<Release> ReleaseCatalog::read_release(fs::path const& dir) const {
  auto const folder = dir.filename().string();
  auto const manifest_path = dir / "release.json";
  std::error_code ec;
  auto const modified = fs::last_write_time(manifest_path, ec);
  auto skip = [&](std::string const& why) -> std::optional<Release> {
    report_skipped(folder, ec ? 0 : modified.time_since_epoch().count(), why);
    return std::nullopt;
  };
  if (!is_safe_name(folder)) return skip("folder name");
  auto const text = read_text(manifest_path);
  if (!text) return std::nullopt;  // not published (yet)

  json manifest;
  try {
    manifest = json::parse(*text);
  } catch (json::parse_error const&) {
    return skip("release.json is not JSON");
  }
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) {
    return skip("release.json has no version");
  }
  Release release;
  release.folder = folder;
  release.version = manifest["version"];
  auto const semver = formats::SemanticVersion::parse(release.version);
  if (!semver) return skip("version \"" + release.version + "\" is not a semantic version");
  release.semver = *semver;
  if (manifest.contains("notes")) {
    if (!manifest["notes"].is_string()) return skip("notes is not text");
    release.notes = manifest["notes"];
  }
  if (manifest.contains("pub_date")) {
    // The updater refuses the whole feed document over a date in any other form.
    auto const& date = manifest["pub_date"];
    if (!date.is_string() || !formats::is_rfc3339(date.get<std::string>())) {
      return skip("pub_date " + date.dump() +
                  " is not an RFC 3339 date-time such as \"2026-12-01T09:00:00Z\"");
    }
    release.pub_date = date;
  } else if (!ec) {
    release.pub_date = formats::format_rfc3339(std::chrono::file_clock::to_sys(modified));
  }
  if (!manifest.contains("platforms") || !manifest["platforms"].is_object() ||
      manifest["platforms"].empty()) {
    return skip("no platforms");
  }
  for (auto const& [target, entry] : manifest["platforms"].items()) {
    if (!entry.is_object()) return skip("platform " + target + " is not an object");
    Release::Package package;
    if (entry.contains("file")) {
      if (!entry["file"].is_string() || !is_safe_name(entry["file"].get<std::string>())) {
        return skip("platform " + target + " names no safe file");
      }
      package.file = entry["file"];
      if (!fs::is_regular_file(dir / package.file)) {
        return skip("package " + package.file + " is missing");
      }
      auto const signature = read_text(dir / (package.file + ".minisig"));
      if (!signature || signature->empty()) {
        return skip("package " + package.file + " has no .minisig signature");
      }
      package.signature = minisign::base64_encode(bytes(*signature));
    } else if (entry.contains("url") && entry.contains("signature") && entry["url"].is_string() &&
               entry["signature"].is_string() && !entry["url"].get<std::string>().empty() &&
               !entry["signature"].get<std::string>().empty()) {
      package.url = entry["url"];
      package.signature = entry["signature"];
    } else {
      return skip("platform " + target + " has neither a file nor a url and signature");
    }
    release.platforms.emplace(target, std::move(package));
  }
  return release;
}

void ReleaseCatalog::report_skipped(std::string const& folder, std::int64_t modified,
                                    std::string const& reason) const {
  // The folder is read at every question: one line per folder, state of its release.json and
  // reason, not one per request.
  std::string key = folder + '\n' + std::to_string(modified) + '\n' + reason;
  {
    std::lock_guard lock(reported_mutex_);
    if (reported_.size() >= kReportedLimit) reported_.clear();
    if (!reported_.insert(std::move(key)).second) return;
  }
  log_.warn("release_skipped", {{"folder", folder}, {"reason", reason}});
}

std::vector<Release> ReleaseCatalog::releases() const {
  std::vector<Release> found;
  std::error_code ec;
  for (auto const& entry : fs::directory_iterator(folder_, ec)) {
    if (!entry.is_directory()) continue;
    if (auto release = read_release(entry.path())) found.push_back(std::move(*release));
  }
  return found;
}

std::optional<Release> ReleaseCatalog::newest() const {
  std::optional<Release> best;
  for (auto& release : releases()) {
    if (!best || release.semver > best->semver) best = std::move(release);
  }
  return best;
}

std::optional<fs::path> ReleaseCatalog::package_file(std::string const& folder,
                                                     std::string const& file) const {
  if (!is_safe_name(folder) || !is_safe_name(file)) return std::nullopt;
  auto const release = read_release(folder_ / folder);
  if (!release) return std::nullopt;
  for (auto const& [target, package] : release->platforms) {
    if (package.file == file) return folder_ / folder / file;
  }
  return std::nullopt;
}

json ReleaseCatalog::feed_document(Release const& release, std::string const& base_url) {
  json platforms = json::object();
  for (auto const& [target, package] : release.platforms) {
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

}  // namespace kestrilo::service
