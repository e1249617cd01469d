#pragma once
// The updater's three steps, apart from the shell: check the feed, download and verify the
// offered package, install it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "package_install.hpp"
#include "semantic_version.hpp"
#include "update_feed.hpp"

namespace kestrilo::updater {

// The updater's settings of the build-time configuration:
// {"endpoints": ["https://..."], "pubkey": "<base64>", "windows": {"installMode": "quiet"}}.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode = "quiet";

  // Throws UpdateError for settings of the wrong shape.
  static UpdaterSettings from_json(const nlohmann::json& settings);
};

struct UpdaterEnvironment {
  SemanticVersion current_version;
  InstallTarget install;
  std::string user_agent;
  std::string ca_bundle;  // empty: the system's trust store
  std::size_t max_feed_bytes = std::size_t{1} << 20;
  std::size_t max_package_bytes = std::size_t{512} << 20;
  std::chrono::seconds check_timeout{30};
  std::chrono::seconds download_timeout{30 * 60};
  std::chrono::seconds stall_timeout{60};
};

// The download's progress as the page shows it: "Started", "Progress" for every piece,
// "Finished" once the whole package is in (before its signature is checked).
struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> progress;
  std::function<void()> finished;
};

class UpdateClient {
 public:
  UpdateClient(UpdaterSettings settings, UpdaterEnvironment environment);

  // Asks the endpoints in order until one answers: nullopt for no update (204, or a version
  // not greater than the running one). Throws UpdateError when none answers usably.
  std::optional<UpdateOffer> check() const;

  // The offered package's bytes, verified against the public key. Throws UpdateError.
  std::string download(const UpdateOffer& offer, const DownloadEvents& events) const;

  // Installs verified bytes. Throws UpdateError; nothing is changed then.
  InstallOutcome install(std::string_view package) const;

  const UpdaterEnvironment& environment() const noexcept { return environment_; }

 private:
  std::optional<UpdateOffer> check_endpoint(const std::string& endpoint) const;

  UpdaterSettings settings_;
  UpdaterEnvironment environment_;
};

}  // namespace kestrilo::updater
