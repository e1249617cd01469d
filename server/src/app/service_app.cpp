#include "app/service_app.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "accounts/account_module.hpp"
#include "exec/work_pool.hpp"
#include "feed/release_catalog.hpp"
#include "geo/ip_locator.hpp"
#include "geo/risk_assessment.hpp"
#include "handlers/desktop_config_handler.hpp"
#include "handlers/download_page_handler.hpp"
#include "handlers/ip_handler.hpp"
#include "handlers/update_feed_handler.hpp"
#include "http/client_address.hpp"
#include "http/open_files.hpp"
#include "http/server.hpp"
#include "remote_config/desktop_config_source.hpp"
#include "routing/cors.hpp"
#include "routing/dispatcher.hpp"
#include "routing/router.hpp"
#include "storage/database.hpp"
#include "storage/private_files.hpp"

namespace kestrilo::online {

namespace {

constexpr const char* kZoneTable = "/usr/share/zoneinfo/zone.tab";

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Argon2id takes a core and 64 MiB, mapped afresh, for each hash: at most a quarter of the cores
// hash at once. With half of them, the IP endpoint's p99 during a burst of 50 sign-ins was
// some three times longer on a busy 8-core machine, and the burst ended no sooner.
unsigned hashing_threads() { return std::max(1u, cores() / 4); }
// Sign-ins waiting for a hashing thread: at the interactive cost (some 100 ms a hash) a few
// seconds of work at most; a client that would wait longer is told to come back.
constexpr std::size_t kHashingQueuePerThread = 32;
// Database calls and file reads mostly wait: more threads than cores, at least a few.
unsigned blocking_threads() { return std::max(4u, cores()); }
// A connection has at most one request on a lane at a time, so this bounds the work queued
// when that many connections want the database at once (some milliseconds each).
constexpr std::size_t kBlockingQueue = 8192;

// A lane of the configured size where the configuration sets one, else of the default size.
WorkPool make_lane(std::string name, LaneSize configured, unsigned threads, std::size_t queue) {
  return WorkPool(std::move(name), configured.threads ? configured.threads : threads,
                  configured.queue_limit ? configured.queue_limit : queue);
}

IpLocator open_locator(const ServiceConfig& config, JsonLog& log) {
  std::vector<GeoDatabase> cities;
  for (const auto& path : config.geo_databases) {
    cities.emplace_back(path);
    log.info("address_database", {{"path", path.string()}, {"type", cities.back().type()}});
  }
  std::optional<GeoDatabase> asn;
  if (config.asn_database) asn.emplace(*config.asn_database);
  if (cities.empty()) {
    log.warn("address_database_missing",
             {{"effect", "answers carry the address, score and quality only"}});
  }
  ZoneTable zones;
  const std::string zone_path = config.section("geo").value("zoneTable", kZoneTable);
  if (std::filesystem::exists(zone_path)) zones = ZoneTable::load(zone_path);
  return IpLocator(std::move(cities), std::move(asn), std::move(zones));
}

}  // namespace

struct ServiceApp::State {
  ServiceConfig config;
  JsonLog& log;
  IpLocator locator;
  ClientAddressResolver clients;
  // Set by the account module; the IP endpoint asks it when it requires a signed-in caller.
  const AccessTokenVerifier* access_tokens = nullptr;
  DesktopConfigSource desktop_config_source;
  ReleaseCatalog releases;
  std::optional<accounts::AccountModule> accounts;
  std::optional<IpHandler> ip;
  std::optional<DesktopConfigHandler> desktop_config;
  std::optional<UpdateFeedHandler> update_feed;
  std::optional<DownloadPageHandler> download_page;
  std::optional<Dispatcher> dispatcher;
  // Last, so that they finish their jobs before anything the jobs use goes.
  WorkPool hashing_lane = make_lane("hashing", config.hashing_lane, hashing_threads(),
                                    hashing_threads() * kHashingQueuePerThread);
  WorkPool blocking_lane =
      make_lane("blocking", config.blocking_lane, blocking_threads(), kBlockingQueue);

  State(ServiceConfig c, JsonLog& l)
      : config(std::move(c)),
        log(l),
        locator(open_locator(config, log)),
        clients(config.trusted_proxies, config.forwarded_header),
        desktop_config_source(DesktopConfigSource::built_in_document(), config.remote_config_file,
                              log),
        releases(config.releases_dir, log) {}

  Router routes() {
    Router router;
    const auto& api = config.api_base_path;

    accounts.emplace(config, log);
    accounts->add_routes(router, api);
    access_tokens = &*accounts;

    ip.emplace(locator, RiskHeuristic(config.hosting_asns), clients, access_tokens,
               IpHandler::Options{config.ip_require_access_token});
    // The address lookup is in memory; a required token is looked up in the database.
    router.get(
        api + "/ip", [this](const RequestContext& c) { return ip->ip_information(c); },
        config.ip_require_access_token ? Lane::blocking : Lane::io);

    desktop_config.emplace(desktop_config_source);
    router.get(
        "/v1/desktop-config.json",
        [this](const RequestContext& c) { return desktop_config->desktop_config(c); },
        Lane::blocking);

    update_feed.emplace(
        releases, PackageAddresses{config.public_base_url, config.service_hosts, config.listen});
    boost::system::error_code ec;
    const auto listen = boost::asio::ip::make_address(config.listen, ec);
    if (config.public_base_url.empty() && config.service_hosts.empty() && !ec &&
        listen.is_unspecified()) {
      log.warn("package_addresses_unset",
               {{"listen", config.listen},
                {"effect",
                 "package addresses name the listen address; set updates.publicBaseUrl "
                 "or serviceHosts"}});
    }
    // The releases folder is read at every question.
    router.get(
        "/v1/latest.json", [this](const RequestContext& c) { return update_feed->latest(c); },
        Lane::blocking);
    router.get(
        "/v1/releases/:release/:file",
        [this](const RequestContext& c) { return update_feed->package(c); }, Lane::blocking);

    // The download page the build settings' download link names in the local default.
    download_page.emplace(releases);
    router.get(
        "/download", [this](const RequestContext& c) { return download_page->page(c); },
        Lane::blocking);

    return router;
  }
};

ServiceApp::ServiceApp(ServiceConfig config, JsonLog& log)
    : state_(std::make_unique<State>(std::move(config), log)) {
  log.set_threshold(state_->config.log_level);
  storage::create_private_folder(state_->config.data_dir);
  state_->dispatcher.emplace(
      state_->routes(), CorsPolicy(state_->config.cors_origins), state_->clients,
      Dispatcher::Settings{state_->config.service_hosts, state_->config.access_log,
                           storage::is_unavailable, storage::error_message},
      log, DispatchLanes{&state_->blocking_lane, &state_->hashing_lane});
  nlohmann::json lanes = nlohmann::json::object();
  for (const WorkPool* pool : {&state_->blocking_lane, &state_->hashing_lane}) {
    lanes[pool->name()] = {{"threads", pool->threads()}, {"queueLimit", pool->queue_limit()}};
  }
  log.info("work_lanes", lanes);
}

ServiceApp::~ServiceApp() = default;

int ServiceApp::run() {
  const auto& config = state_->config;
  ServerOptions options;
  options.listen = config.listen;
  options.port = config.port;
  options.tls_certificate = config.tls_certificate;
  options.tls_private_key = config.tls_private_key;
  options.limits = config.limits;
  options.threads = config.threads;
  // Every connection takes a descriptor: as many as the system allows, and no more
  // connections than fit under them.
  const OpenFileLimit files = raise_open_file_limit();
  const std::size_t in_use = open_descriptors();
  options.limits.max_connections =
      connection_cap(config.limits.max_connections, files.soft, in_use);
  state_->log.info("open_files", {{"limitAtStart", files.before},
                                  {"limit", files.soft},
                                  {"hardLimit", files.hard},
                                  {"inUse", in_use},
                                  {"maxConnectionsConfigured", config.limits.max_connections},
                                  {"maxConnections", options.limits.max_connections}});
  Server server(std::move(options), *state_->dispatcher, state_->log);
  // The lanes' last answers go to the server's connections: they finish while it still exists.
  struct StopLanes {
    State& state;
    ~StopLanes() {
      state.blocking_lane.stop();
      state.hashing_lane.stop();
    }
  } stop_lanes{*state_};
  server.bind();
  server.run();
  return 0;
}

}  // namespace kestrilo::online
