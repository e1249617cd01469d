/*
 * Builds the service's configuration from a JSON file and command-line flags. load_service_config
 * walks the arguments twice: the first pass applies each --config file through read_json_file and
 * apply_config_file, and the second applies the flags on top, so a flag wins wherever it stands.
 * apply_config_file overwrites only the fields whose keys are present. It checks types through get
 * and ranges through number or whole_number, then keeps the whole document so that section() can
 * hand other modules their part. Every error is a std::invalid_argument thrown by fail, with the
 * offending key or flag in its message.
 */
#include "config/service_config.hpp"

#include <charconv>
#include <concepts>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "config/whole_number.hpp"
#include "kestrilo/formats/json_text.hpp"

namespace kestrilo::online {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// from_chars must consume the whole text and the value must fit 0..65535, so "80x", "65536", "-1"
// and empty text all fail. "0" passes, and the usage text says 0 picks a free port.
std::uint16_t parse_port(std::string_view text, const std::string& what) {
  unsigned value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || value > 65535) {
    fail(what + ": not a port number: \"" + std::string(text) + "\"");
  }
  return static_cast<std::uint16_t>(value);
}

// Absolute paths stay as given, and relative ones join base_dir: "geo/city.mmdb" with base
// "/etc/k" gives "/etc/k/geo/city.mmdb". An empty base leaves the path relative to the working
// folder.
fs::path resolve(const fs::path& base_dir, const std::string& value) {
  fs::path path(value);
  return path.is_absolute() || base_dir.empty() ? path : base_dir / path;
}

// Any json exception is reported as a wrong type, whether at() failed or get<T>() did. `where`
// carries the section with its trailing dot, e.g. "tls." gives "configuration tls.certificate has
// the wrong type"; top-level keys pass an empty prefix.
template <typename T>
T get(const json& object, const char* key, const std::string& where) {
  try {
    return object.at(key).get<T>();
  } catch (const json::exception&) {
    fail("configuration " + where + key + " has the wrong type");
  }
}

// whole_number receives the full dotted name (e.g. "limits.bodyBytes") for its messages, along
// with the bounds each caller chooses.
template <std::integral T>
T number(const json& object, const char* key, const std::string& where, T min, T max) {
  return whole_number<T>(object.at(key), where + key, min, max);
}

// Bounds of the numbers of the file. A second or a byte more or less is no matter here: each
// keeps the value inside what its use can hold, and far beyond what a deployment asks for.
constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 30;
constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
constexpr unsigned kMaxTimeoutSeconds = 24 * 60 * 60;
constexpr std::size_t kMaxPipeline = 1024;
constexpr std::size_t kMaxConnections = std::size_t{1} << 20;  // Linux's default nr_open
constexpr unsigned kMaxThreads = 1024;
constexpr std::size_t kMaxQueue = std::size_t{1} << 20;

std::string normalised_origin(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

// Keys left out keep the limits' current values. Timeouts must be at least one second, unlike lane
// sizes, which accept 0.
void apply_limits(ConnectionLimits& limits, const json& section) {
  if (!section.is_object()) fail("configuration limits must be an object");
  const std::string where = "limits.";
  auto seconds = [&](const char* key) {
    return std::chrono::seconds(number<unsigned>(section, key, where, 1, kMaxTimeoutSeconds));
  };
  if (section.contains("bodyBytes"))
    limits.body_bytes = number<std::size_t>(section, "bodyBytes", where, 1, kMaxBodyBytes);
  if (section.contains("headerBytes")) {
    limits.header_bytes = number<std::size_t>(section, "headerBytes", where, 1, kMaxHeaderBytes);
  }
  if (section.contains("readTimeoutSeconds")) limits.read_timeout = seconds("readTimeoutSeconds");
  if (section.contains("writeTimeoutSeconds")) {
    limits.write_timeout = seconds("writeTimeoutSeconds");
  }
  if (section.contains("idleTimeoutSeconds")) limits.idle_timeout = seconds("idleTimeoutSeconds");
  if (section.contains("pipelineLimit")) {
    limits.pipeline_limit = number<std::size_t>(section, "pipelineLimit", where, 1, kMaxPipeline);
  }
  if (section.contains("maxConnections")) {
    limits.max_connections =
        number<std::size_t>(section, "maxConnections", where, 1, kMaxConnections);
  }
}

// 0 is allowed for both fields: make_lane in service_app.cpp treats 0 as unset and falls back to
// the size derived from the core count.
void apply_lane(LaneSize& lane, const json& section, const std::string& where) {
  if (!section.is_object()) fail("configuration " + where + " must be an object");
  if (section.contains("threads")) {
    lane.threads = number<unsigned>(section, "threads", where + ".", 0, kMaxThreads);
  }
  if (section.contains("queueLimit")) {
    lane.queue_limit = number<std::size_t>(section, "queueLimit", where + ".", 0, kMaxQueue);
  }
}

// Reads the whole file as bytes before parsing. A parse failure is rethrown with the path, e.g.
// "configuration file /etc/k.json is <parser message>".
json read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read configuration file " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  try {
    return formats::parse_json_text(text.str());
  } catch (const formats::JsonTextError& e) {
    fail("configuration file " + path.string() + " is " + e.what());
  }
}

}  // namespace

// A missing or non-object section yields an empty object, so callers can use value() with a
// default. open_locator reads geo.zoneTable this way.
json ServiceConfig::section(const std::string& name) const {
  const auto it = file.find(name);
  if (it == file.end() || !it->is_object()) return json::object();
  return *it;
}

// List keys (trustedProxies, corsOrigins, geo.databases, geo.hostingAsns) replace the current list
// rather than add to it. Nested sections are read only for the keys they contain.
void apply_config_file(ServiceConfig& config, const json& doc, const fs::path& base_dir) {
  if (!doc.is_object()) fail("the configuration file must hold a JSON object");
  // An empty prefix, so top-level keys appear in messages under their bare names.
  const std::string top;
  if (doc.contains("listen")) config.listen = get<std::string>(doc, "listen", top);
  if (doc.contains("port")) config.port = number<std::uint16_t>(doc, "port", top, 0, 65535);
  if (doc.contains("tls")) {
    const auto& tls = doc.at("tls");
    if (tls.contains("certificate")) {
      config.tls_certificate = resolve(base_dir, get<std::string>(tls, "certificate", "tls."));
    }
    if (tls.contains("privateKey")) {
      config.tls_private_key = resolve(base_dir, get<std::string>(tls, "privateKey", "tls."));
    }
  }
  if (doc.contains("trustedProxies")) {
    config.trusted_proxies.clear();
    for (const auto& entry : get<std::vector<std::string>>(doc, "trustedProxies", top)) {
      config.trusted_proxies.push_back(IpNetwork::parse(entry));
    }
  }
  if (doc.contains("forwardedHeader")) {
    config.forwarded_header = get<std::string>(doc, "forwardedHeader", top);
  }
  if (doc.contains("dataDir"))
    config.data_dir = resolve(base_dir, get<std::string>(doc, "dataDir", top));
  if (doc.contains("apiBasePath")) config.api_base_path = get<std::string>(doc, "apiBasePath", top);
  if (doc.contains("serviceHosts")) {
    config.service_hosts = get<std::vector<std::string>>(doc, "serviceHosts", top);
  }
  if (doc.contains("corsOrigins")) {
    config.cors_origins.clear();
    for (auto& origin : get<std::vector<std::string>>(doc, "corsOrigins", top)) {
      config.cors_origins.push_back(normalised_origin(origin));
    }
  }
  if (doc.contains("limits")) apply_limits(config.limits, doc.at("limits"));
  if (doc.contains("threads"))
    config.threads = number<unsigned>(doc, "threads", top, 0, kMaxThreads);
  if (doc.contains("lanes")) {
    const auto& lanes = doc.at("lanes");
    if (!lanes.is_object()) fail("configuration lanes must be an object");
    if (lanes.contains("blocking")) {
      apply_lane(config.blocking_lane, lanes.at("blocking"), "lanes.blocking");
    }
    if (lanes.contains("hashing")) {
      apply_lane(config.hashing_lane, lanes.at("hashing"), "lanes.hashing");
    }
  }
  if (doc.contains("logLevel"))
    config.log_level = parse_log_level(get<std::string>(doc, "logLevel", top));
  if (doc.contains("accessLog")) config.access_log = get<bool>(doc, "accessLog", top);
  if (doc.contains("geo")) {
    const auto& geo = doc.at("geo");
    if (geo.contains("databases")) {
      config.geo_databases.clear();
      for (const auto& path : get<std::vector<std::string>>(geo, "databases", "geo.")) {
        config.geo_databases.push_back(resolve(base_dir, path));
      }
    }
    if (geo.contains("asnDatabase")) {
      config.asn_database = resolve(base_dir, get<std::string>(geo, "asnDatabase", "geo."));
    }
    if (geo.contains("hostingAsns")) {
      const json& asns = geo.at("hostingAsns");
      if (!asns.is_array()) fail("configuration geo.hostingAsns must be a list");
      config.hosting_asns.clear();
      for (const json& asn : asns) {
        config.hosting_asns.push_back(whole_number<std::uint32_t>(
            asn, "geo.hostingAsns", 0, std::numeric_limits<std::uint32_t>::max()));
      }
    }
  }
  if (doc.contains("ip")) {
    const auto& ip = doc.at("ip");
    if (ip.contains("requireAccessToken")) {
      config.ip_require_access_token = get<bool>(ip, "requireAccessToken", "ip.");
    }
  }
  if (doc.contains("remoteConfig")) {
    const auto& remote = doc.at("remoteConfig");
    if (remote.contains("file")) {
      config.remote_config_file =
          resolve(base_dir, get<std::string>(remote, "file", "remoteConfig."));
    }
  }
  if (doc.contains("updates")) {
    const auto& updates = doc.at("updates");
    if (updates.contains("releasesDir")) {
      config.releases_dir = resolve(base_dir, get<std::string>(updates, "releasesDir", "updates."));
    }
    if (updates.contains("publicBaseUrl")) {
      config.public_base_url = get<std::string>(updates, "publicBaseUrl", "updates.");
    }
  }
  // The whole document is kept, including keys this function never reads (such as accounts or
  // geo.zoneTable), for section() to serve later.
  config.file = doc;
}

std::string usage_text() {
  return "Usage: kestrilo-service [options]\n"
         "  --config FILE          JSON configuration file (flags override its values)\n"
         "  --listen ADDRESS       address to listen on (default 127.0.0.1)\n"
         "  --port PORT            port to listen on (default 8787; 0 picks a free one)\n"
         "  --tls-cert FILE        PEM certificate chain; with --tls-key serves HTTPS\n"
         "  --tls-key FILE         PEM private key\n"
         "  --trusted-proxy NET    reverse-proxy address or block whose forwarded client\n"
         "                         address is believed (repeatable)\n"
         "  --data-dir DIR         data folder (default ./data)\n"
         "  --geo-db FILE          MaxMind-format city database (repeatable)\n"
         "  --help                 this text\n";
}

ServiceConfig load_service_config(int argc, const char* const* argv) {
  ServiceConfig config;
  std::vector<std::string_view> args(argv + 1, argv + argc);

  // Advances i past the value it returns, so the caller's loop skips it. A value flag given last
  // fails rather than reading past the arguments.
  auto value_of = [&](std::size_t& i) -> std::string {
    if (i + 1 >= args.size()) fail("flag " + std::string(args[i]) + " needs a value");
    return std::string(args[++i]);
  };

  // The file first, so that every flag overrides it wherever it stands.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config") {
      const fs::path path = value_of(i);
      // Relative paths in the file resolve against the file's own folder: "--config conf/s.json"
      // run from /srv gives base /srv/conf. Several --config flags are applied in order, later
      // ones overriding, and file_path ends as the last one given.
      apply_config_file(config, read_json_file(path), fs::absolute(path).parent_path());
      config.file_path = path;
    }
  }

  bool trusted_from_flags = false;
  bool geo_from_flags = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto flag = args[i];
    // The file was applied in the first pass; this only skips its value.
    if (flag == "--config") {
      ++i;
    } else if (flag == "--listen") {
      config.listen = value_of(i);
    } else if (flag == "--port") {
      config.port = parse_port(value_of(i), "--port");
    } else if (flag == "--tls-cert") {
      // Paths from flags are stored as given, so relative ones stay relative to the working
      // folder, unlike paths from the file.
      config.tls_certificate = value_of(i);
    } else if (flag == "--tls-key") {
      config.tls_private_key = value_of(i);
    } else if (flag == "--trusted-proxy") {
      // The first --trusted-proxy drops any list from the file and later ones append, so the
      // file's list and the flags never mix. --geo-db below works the same way.
      if (!trusted_from_flags) config.trusted_proxies.clear();
      trusted_from_flags = true;
      config.trusted_proxies.push_back(IpNetwork::parse(value_of(i)));
    } else if (flag == "--data-dir") {
      config.data_dir = value_of(i);
    } else if (flag == "--geo-db") {
      if (!geo_from_flags) config.geo_databases.clear();
      geo_from_flags = true;
      config.geo_databases.emplace_back(value_of(i));
    } else {
      fail("unknown flag " + std::string(flag));
    }
  }

  // A certificate or a key alone fails; HTTPS needs both, and with neither the service serves
  // plain HTTP.
  if (config.tls_certificate.has_value() != config.tls_private_key.has_value()) {
    fail("--tls-cert and --tls-key go together");
  }
  if (config.api_base_path.empty() || config.api_base_path.front() != '/') {
    fail("configuration apiBasePath must start with \"/\"");
  }
  // Trailing slashes are trimmed but a lone "/" is kept: "/api/" becomes "/api", and "/" stays
  // "/".
  while (config.api_base_path.size() > 1 && config.api_base_path.back() == '/') {
    config.api_base_path.pop_back();
  }
  // Derived only after the flags, so --data-dir also moves the default releases folder. An
  // updates.releasesDir from the file is left as it is.
  if (config.releases_dir.empty()) config.releases_dir = config.data_dir / "releases";
  return config;
}

}  // namespace kestrilo::online
