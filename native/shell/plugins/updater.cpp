// updater: the page's check, download, install and download_and_install. The work runs on the
// async runtime (the check on its pool, a download on a thread of its own); the download's
// progress goes to the page's channel (`onEvent`) as {"event": "Started", "data":
// {"contentLength"?}}, {"event": "Progress", "data": {"chunkLength"}} and {"event": "Finished"}.
#include <filesystem>
#include <mutex>
#include <optional>

#include "kestrilo/platform/known_folders.hpp"
#include "kestrilo/shell/plugins.hpp"
#include "update_client.hpp"

namespace kestrilo::shell::plugins {
namespace {

namespace up = kestrilo::updater;

// The running program's file, read before anything can replace it.
Result<std::filesystem::path> running_program() {
  auto path = platform::executable_path();
  if (!path) return Error::failed("cannot find the running program: " + path.error().text());
  return path.value();
}

// Optional fields appear only when the feed gave them. An offer with no notes has no "body" key at
// all.
Json offer_json(const up::UpdateOffer& offer, const std::string& current) {
  Json out = {{"currentVersion", current}, {"version", offer.version}};
  if (!offer.pub_date.empty()) out["date"] = offer.pub_date;
  if (!offer.notes.empty()) out["body"] = offer.notes;
  return out;
}

class Updater final : public Plugin {
 public:
  explicit Updater(UpdaterOptions options) : options_(std::move(options)) {}

  std::string_view name() const override { return "updater"; }

  // Any error returned below leaves `client_` empty, and start-up reports it.
  Result<void> initialize(const AppHandle& app, const Json& settings) override {
    up::UpdaterSettings parsed;
    try {
      parsed = up::UpdaterSettings::from_json(settings);
    } catch (const up::UpdateError& e) {
      return Error::invalid_argument(e.what());
    }
    // A program path given in the options is used in place of the running program's file.
    auto program = options_.program.empty() ? running_program() : Result(options_.program);
    if (!program) return program.error();
    const auto& version = app.context().package.version;
    auto current = up::SemanticVersion::parse(version);
    if (!current)
      return Error::invalid_argument("updater: the program's version is not semantic: " + version);
    up::UpdaterEnvironment env;
    env.current_version = *current;
    env.install.program = *program;
    // Only an empty kind, "nsis" or "msi" is accepted; anything else fails initialisation.
    if (!options_.installer_kind.empty() && options_.installer_kind != "nsis" &&
        options_.installer_kind != "msi") {
      return Error::invalid_argument("updater: unknown installer kind " + options_.installer_kind);
    }
    env.install.installer_kind = options_.installer_kind;
    std::error_code ec;
    // On failure `ec` is set and `temp_dir` is an empty path; initialisation goes on regardless.
    env.install.temp_dir = std::filesystem::temp_directory_path(ec);
    env.ca_bundle = options_.ca_bundle.string();
    env.user_agent = app.context().package.product_name + "/" + version + " updater";
    current_version_ = version;
    client_.emplace(std::move(parsed), std::move(env));
    return {};
  }

  CommandTable commands() override {
    using arg::Channel;
    using arg::Text;
    CommandTable table;
    table.add("check", [this](CommandRequest& request) {
      // The responder is copied into the task, so the page's answer comes from the pool thread
      // after this handler has returned.
      request.app.spawn([this, responder = request.responder]() mutable { check(responder); });
    });
    // A download takes as long as the network makes it: a thread of its own, not the pool.
    auto start = [this](bool download, bool install) {
      // The "install" command reuses this with `std::nullopt` for the channel, so it sends no
      // progress events.
      return [this, download, install](CommandRequest& request, const std::string& version,
                                       std::optional<std::uint64_t> channel) {
        request.app.spawn_blocking([this, app = request.app, window = request.window,
                                    responder = request.responder, version, channel, download,
                                    install]() mutable {
          run(app, window, responder, version, channel, download, install);
        });
      };
    };
    table.add("download", with(Text{"version"}, Channel{"onEvent"}), start(true, false));
    table.add("download_and_install", with(Text{"version"}, Channel{"onEvent"}), start(true, true));
    table.add("install", with(Text{"version"}),
              [start](CommandRequest& request, const std::string& version) {
                start(false, true)(request, version, std::nullopt);
              });
    return table;
  }

 private:
  // A new check discards any downloaded bytes, since they belong to the offer being replaced. No
  // offer resolves the page with null.
  void check(Responder& responder) {
    try {
      auto offer = client_->check();
      std::lock_guard lock(mutex_);
      offer_ = offer;
      downloaded_.reset();
      responder.resolve(offer ? offer_json(*offer, current_version_) : Json(nullptr));
    } catch (const up::UpdateError& e) {
      responder.reject(e.what());
    }
  }

  void run(const AppHandle& app, const std::string& window, Responder& responder,
           const std::string& version, std::optional<std::uint64_t> channel, bool download,
           bool install) {
    // Events are sent from the main thread, which delivers them to the window that asked. Without
    // a channel nothing is sent.
    auto send = [&](Json payload) {
      if (!channel) return;
      app.run_on_main_thread([app, window, listener = *channel, payload = std::move(payload)] {
        app.backend().deliver(window, event_message("updater://download", listener, payload));
      });
    };
    // A second download or install is refused at once instead of waiting behind the first.
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock())
      return responder.reject("an update is already being downloaded or installed");
    try {
      std::optional<up::UpdateOffer> offer;
      std::optional<std::string> bytes;
      {
        std::lock_guard lock(mutex_);
        offer = offer_;
        // Bytes from an earlier "download" are reused only for the same version;
        // "download_and_install" fetches again regardless.
        if (downloaded_ && offer && offer->version == version) bytes = downloaded_;
      }
      // If the last check offered 1.2.0, a request for "1.3.0" is rejected here, as is any request
      // before a check.
      if (!offer || offer->version != version) {
        return responder.reject("no update to version " + version + " has been found by a check");
      }
      if (download) {
        up::DownloadEvents events{
            [&](std::optional<std::uint64_t> length) {
              Json data = Json::object();
              if (length) data["contentLength"] = *length;
              send({{"event", "Started"}, {"data", data}});
            },
            [&](std::size_t chunk) {
              send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
            },
            [&] {
              send({{"event", "Finished"}});
            }};
        bytes = client_->download(*offer, events);
      }
      // Reached by "install" when no earlier "download" of this version stored bytes.
      if (!bytes)
        return responder.reject("the update to version " + version + " has not been downloaded");
      if (!install) {
        std::lock_guard lock(mutex_);
        // Kept for a later "install" of the same version, until a new check or an install clears
        // them.
        downloaded_ = std::move(bytes);
        return responder.resolve(nullptr);
      }
      auto outcome = client_->install(*bytes);
      {
        std::lock_guard lock(mutex_);
        // After an install the offer is used up, so another install needs a fresh check. A
        // throwing install skips this and keeps both.
        downloaded_.reset();
        offer_.reset();
      }
      // The page gets its answer before the exit below is queued on the main thread.
      responder.resolve(nullptr);
      // The installer replaces the program's files: it must not find the program running.
      if (outcome == up::InstallOutcome::exit_now) {
        app.run_on_main_thread([app] { app.exit(0); });
      }
    } catch (const up::UpdateError& e) {
      responder.reject(e.what());
    }
  }

  UpdaterOptions options_;
  std::string current_version_;
  std::optional<up::UpdateClient> client_;
  std::mutex mutex_;  // guards offer_ and downloaded_
  std::optional<up::UpdateOffer> offer_;
  std::optional<std::string> downloaded_;
  std::mutex busy_;  // held by the one download or install under way
};

}  // namespace

std::unique_ptr<Plugin> updater(UpdaterOptions options) {
  return std::make_unique<Updater>(std::move(options));
}

}  // namespace kestrilo::shell::plugins
