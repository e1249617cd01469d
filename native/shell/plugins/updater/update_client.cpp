/*
 * Runs the updater's checking, downloading and installing over HTTPS. UpdaterSettings::from_json
 * reads the plugin's JSON, and the constructor copies its install mode into the environment's
 * install target. `check` asks each endpoint in turn and returns the first answer that arrives
 * without an error. `download` fetches the offer's URL while reporting progress, then verifies the
 * bytes against the configured pubkey before handing them back. `install` passes those bytes to
 * install_package. Every request takes its user agent, CA bundle and stall timeout from the
 * environment; only the accept type, size limit and total timeout differ.
 */
#include "update_client.hpp"

#include "https_fetch.hpp"
#include "package_signature.hpp"

namespace kestrilo::updater {
namespace {

// Feeds and packages get separate limits; by the environment's defaults, a feed may be 1 MiB
// within 30 s and a package 512 MiB within 30 minutes.
FetchOptions fetch_options(const UpdaterEnvironment& env, std::string accept, std::size_t max_bytes,
                           std::chrono::seconds timeout) {
  FetchOptions options;
  options.accept = std::move(accept);
  options.user_agent = env.user_agent;
  options.ca_bundle = env.ca_bundle;
  options.max_bytes = max_bytes;
  options.total_timeout = timeout;
  options.stall_timeout = env.stall_timeout;
  return options;
}

}  // namespace

UpdaterSettings UpdaterSettings::from_json(const nlohmann::json& settings) {
  UpdaterSettings out;
  // Null settings yield the defaults: no endpoints, an empty pubkey and the quiet install mode.
  if (settings.is_null()) return out;
  if (!settings.is_object()) throw UpdateError("updater: the settings are not an object");
  if (auto it = settings.find("endpoints"); it != settings.end()) {
    if (!it->is_array()) throw UpdateError("updater: `endpoints` is not a list");
    for (const auto& endpoint : *it) {
      if (!endpoint.is_string()) throw UpdateError("updater: an endpoint is not a text");
      out.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  if (auto it = settings.find("pubkey"); it != settings.end()) {
    if (!it->is_string()) throw UpdateError("updater: `pubkey` is not a text");
    out.pubkey = it->get<std::string>();
  }
  // A `windows` member that is not an object is ignored rather than refused, unlike `endpoints`
  // and `pubkey`. A missing installMode falls back to quiet.
  if (auto it = settings.find("windows"); it != settings.end() && it->is_object()) {
    auto mode = it->value("installMode", std::string("quiet"));
    if (mode != "quiet" && mode != "passive" && mode != "basicUi") {
      throw UpdateError("updater: unknown Windows install mode " + mode);
    }
    out.install_mode = mode;
  }
  return out;
}

UpdateClient::UpdateClient(UpdaterSettings settings, UpdaterEnvironment environment)
    : settings_(std::move(settings)), environment_(std::move(environment)) {
  // The install target carries the mode from here on, so `install` needs nothing from the
  // settings.
  environment_.install.install_mode = settings_.install_mode;
}

std::optional<UpdateOffer> UpdateClient::check_endpoint(const std::string& endpoint) const {
  auto response =
      https_get(endpoint, fetch_options(environment_, "application/json",
                                        environment_.max_feed_bytes, environment_.check_timeout));
  // Status 204 means no update. Any other status outside 2xx throws, which makes `check` try the
  // next endpoint.
  if (response.status == 204) return std::nullopt;
  if (response.status < 200 || response.status > 299) {
    throw UpdateError("the update feed " + endpoint + " answered status " +
                      std::to_string(response.status));
  }
  return read_update_feed(response.body, environment_.current_version,
                          update_targets(environment_.install));
}

std::optional<UpdateOffer> UpdateClient::check() const {
  if (settings_.endpoints.empty()) throw UpdateError("the updater has no endpoint");
  std::string failures;
  // The return inside `try` ends the loop at the first endpoint that does not throw, even when it
  // answers nullopt. With endpoints A and B, a 204 from A returns nullopt without asking B.
  for (const auto& endpoint : settings_.endpoints) {
    try {
      return check_endpoint(endpoint);
    } catch (const UpdateError& e) {
      failures += (failures.empty() ? "" : "; ") + std::string(e.what());
    }
  }
  // Reached only when every endpoint threw UpdateError; the messages are joined with "; ". Other
  // exception types leave at once without trying later endpoints.
  throw UpdateError(failures);
}

std::string UpdateClient::download(const UpdateOffer& offer, const DownloadEvents& events) const {
  FetchProgress progress{events.started, events.progress};
  auto response =
      https_get(offer.url,
                fetch_options(environment_, "application/octet-stream",
                              environment_.max_package_bytes, environment_.download_timeout),
                &progress);
  // `finished` fires before verification, so the page can see "Finished" followed by an error.
  if (events.finished) events.finished();
  // A failed verification throws, so the downloaded bytes are returned only after they verified.
  verify_package(response.body, offer.signature, settings_.pubkey);
  return std::move(response.body);
}

InstallOutcome UpdateClient::install(std::string_view package) const {
  return install_package(environment_.install, package);
}

}  // namespace kestrilo::updater
