#include "app/service_app.hpp"

#include <filesystem>
#include <optional>
#include <vector>

#include "accounts/account_module.hpp"
#include "feed/release_catalog.hpp"
#include "geo/ip_locator.hpp"
#include "geo/risk_assessment.hpp"
#include "handlers/desktop_config_handler.hpp"
#include "handlers/ip_handler.hpp"
#include "handlers/update_feed_handler.hpp"
#include "http/client_address.hpp"
#include "http/server.hpp"
#include "remote_config/desktop_config_source.hpp"
#include "routing/cors.hpp"
#include "routing/dispatcher.hpp"
#include "routing/router.hpp"
#include "storage/private_files.hpp"

namespace kestrilo::service {

namespace {

constexpr const char* kZoneTable = "/usr/share/zoneinfo/zone.tab";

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
  std::optional<Dispatcher> dispatcher;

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
    router.get(api + "/ip", [this](const RequestContext& c) { return ip->ip_information(c); });

    desktop_config.emplace(desktop_config_source);
    router.get("/v1/desktop-config.json",
               [this](const RequestContext& c) { return desktop_config->desktop_config(c); });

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
    router.get("/v1/latest.json",
               [this](const RequestContext& c) { return update_feed->latest(c); });
    router.get("/v1/releases/:release/:file",
               [this](const RequestContext& c) { return update_feed->package(c); });

    return router;
  }
};

ServiceApp::ServiceApp(ServiceConfig config, JsonLog& log)
    : state_(std::make_unique<State>(std::move(config), log)) {
  log.set_threshold(state_->config.log_level);
  storage::create_private_folder(state_->config.data_dir);
  state_->dispatcher.emplace(
      state_->routes(), CorsPolicy(state_->config.cors_origins), state_->clients,
      Dispatcher::Settings{state_->config.service_hosts, state_->config.access_log}, log);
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
  Server server(std::move(options), *state_->dispatcher, state_->log);
  server.bind();
  server.run();
  return 0;
}

}  // namespace kestrilo::service
