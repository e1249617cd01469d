#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/connection_limits.hpp"
#include "log/json_log.hpp"
#include "network/ip_network.hpp"

namespace kestrilo::online {

// The threads of one lane of blocking work and how many jobs may wait for them; 0: the
// service's default.
struct LaneSize {
  unsigned threads = 0;
  std::size_t queue_limit = 0;
};

// The service's settings: built-in defaults, then the JSON configuration file (--config),
// then the command-line flags, each overriding the one before.
struct ServiceConfig {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 8787;
  std::optional<std::filesystem::path> tls_certificate;  // PEM chain; TLS only when both are set
  std::optional<std::filesystem::path> tls_private_key;
  // Reverse-proxy hops whose report of the client address is believed.
  std::vector<IpNetwork> trusted_proxies;
  std::string forwarded_header = "X-Forwarded-For";
  std::filesystem::path data_dir = "data";
  std::string api_base_path = "/api";
  // Host names the service answers under, each also with one or more labels in front of it
  // (the IP endpoint is reached as "<session>.<host>"). Empty: every host name.
  std::vector<std::string> service_hosts;
  // Page origins allowed to call the service from a browser: the window's own page. The
  // development server's origin ("http://localhost:1420") only when the configuration names it.
  std::vector<std::string> cors_origins = {"app://localhost"};
  ConnectionLimits limits;
  unsigned threads = 0;    // I/O threads; 0: one per hardware thread
  LaneSize blocking_lane;  // database calls and file reads
  LaneSize hashing_lane;   // password hashing
  LogLevel log_level = LogLevel::info;
  bool access_log = true;

  // IP information.
  std::vector<std::filesystem::path> geo_databases;   // MaxMind-format city databases, in order
  std::optional<std::filesystem::path> asn_database;  // MaxMind-format ASN database
  std::vector<std::uint32_t> hosting_asns;            // networks counted as hosting providers
  bool ip_require_access_token = false;

  // Remote configuration document; none: the built-in document.
  std::optional<std::filesystem::path> remote_config_file;

  // Update feed.
  std::filesystem::path releases_dir;  // default: <data_dir>/releases
  // Where package addresses start; empty: a service host or the listen address, with the
  // port the request came to (see PackageAddresses).
  std::string public_base_url;

  // The configuration file as read, for modules with sections of their own.
  nlohmann::json file = nlohmann::json::object();
  std::optional<std::filesystem::path> file_path;

  // A section of the configuration file, or an empty object.
  nlohmann::json section(const std::string& name) const;
};

// Reads the flags (--config first, then the rest over the file's values). Throws
// std::invalid_argument with a message naming the flag or key that is wrong.
ServiceConfig load_service_config(int argc, const char* const* argv);

// Applies one configuration document over `config` (exposed for tests).
void apply_config_file(ServiceConfig& config, const nlohmann::json& document,
                       const std::filesystem::path& base_dir);

std::string usage_text();

}  // namespace kestrilo::online
