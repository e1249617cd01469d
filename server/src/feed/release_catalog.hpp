#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrilo/formats/semantic_version.hpp"

#include "log/json_log.hpp"

namespace kestrilo::online {

// One published release: a folder under the releases folder holding release.json,
//
//   {
//     "version": "1.5.0",
//     "notes": "What changed",                         optional
//     "pub_date": "2026-12-01T09:00:00Z",              optional; RFC 3339; default: the
//                                                      file's modification time
//     "platforms": {
//       "windows-x86_64": { "file": "Kestrilo_1.5.0_x64-setup.exe" },
//       "windows-x86_64-msi": { "file": "Kestrilo_1.5.0_x64_en-US.msi" }
//     }
//   }
//
// and each package beside it with its minisign signature "<file>.minisig". A platform may
// instead name an absolute https "url" and its "signature" (base64 of the .minisig text) for a
// package hosted elsewhere.
struct Release {
  struct Package {
    std::string file;       // a file in the release folder, or empty for a remote one
    std::string url;        // the remote address when `file` is empty
    std::string signature;  // base64 of the complete .minisig text
  };
  std::string folder;
  formats::SemanticVersion semver;
  std::string version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, Package> platforms;
};

// The releases folder, read afresh at every question (it is small and rarely asked about).
// Folders that are not complete releases, or that a client could not read or install (a version
// that is not semantic, a date that is not RFC 3339, a package address that is not https, a
// signature that is not base64), are skipped with one warning in the log for each state of
// their release.json; the newest of the others is served.
class ReleaseCatalog {
 public:
  ReleaseCatalog(std::filesystem::path folder, JsonLog& log);

  std::vector<Release> releases() const;
  // The greatest version, or nullopt while none is published.
  std::optional<Release> newest() const;
  // A package file of a published release, or nullopt.
  std::optional<std::filesystem::path> package_file(const std::string& folder,
                                                    const std::string& file) const;

  // The update feed's document for a release; `base_url` is what package addresses start with.
  static nlohmann::json feed_document(const Release& release, const std::string& base_url);

 private:
  std::optional<Release> read_release(const std::filesystem::path& dir) const;
  void report_skipped(const std::string& folder, std::int64_t modified,
                      const std::string& reason) const;

  // Skipped releases already reported; forgotten wholesale past this many.
  static constexpr std::size_t kReportedLimit = 1024;

  std::filesystem::path folder_;
  JsonLog& log_;
  mutable std::mutex reported_mutex_;
  mutable std::set<std::string> reported_;
};

// Release folder and file names: letters, digits, ".", "_" and "-", not starting with ".".
bool is_safe_name(const std::string& name);

}  // namespace kestrilo::online
