/*
 * Turns proxy check results and proxy list entries into JSON objects through nlohmann::json's
 * to_json hook, and a list of entries into a JSON array.
 */
#include "kestrilo/checking/proxy_info.hpp"

namespace kestrilo {
namespace {

// An empty optional leaves its key out of the object entirely, rather than writing null.
template <typename Optional>
void put_optional(nlohmann::json& out, const char* key, const Optional& value) {
  if (value) out[key] = *value;
}

}  // namespace

void to_json(nlohmann::json& out, const ProxyResult& result) {
  // Starts from an empty object, so nothing out held before survives; error, ipLeakingError,
  // proxyUrl and sessionId are always written.
  out = nlohmann::json::object();
  put_optional(out, "city", result.city);
  put_optional(out, "country", result.country);
  put_optional(out, "countryCode", result.countryCode);
  out["error"] = result.error;
  put_optional(out, "ip", result.ip);
  out["ipLeakingError"] = result.ipLeakingError;
  out["proxyUrl"] = result.proxyUrl;
  put_optional(out, "quality", result.quality);
  put_optional(out, "score", result.score);
  out["sessionId"] = result.sessionId;
  put_optional(out, "timezone", result.timezone);
}

void to_json(nlohmann::json& out, const ProxyInfo& entry) {
  // host, port, type, uri and valid are always present; the other fields appear only when they
  // hold a value.
  out = nlohmann::json::object();
  out["host"] = entry.host;
  put_optional(out, "password", entry.password);
  out["port"] = entry.port;
  put_optional(out, "res", entry.res);
  put_optional(out, "session_id", entry.session_id);
  out["type"] = entry.type;
  out["uri"] = entry.uri;
  put_optional(out, "username", entry.username);
  out["valid"] = entry.valid;
}

nlohmann::json proxy_list_to_json(const std::vector<ProxyInfo>& entries) {
  nlohmann::json out = nlohmann::json::array();
  // Each entry converts through the ProxyInfo to_json above, found by argument-dependent lookup.
  for (const auto& entry : entries) out.push_back(entry);
  return out;
}

}  // namespace kestrilo
