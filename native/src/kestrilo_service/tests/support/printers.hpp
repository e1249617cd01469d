/*
 * gtest PrintTo overloads that show ProxyInfo and IpInfo as one-line JSON in failure messages.
 * They sit in namespace kestrilo, so argument-dependent lookup finds them.
 */
#pragma once

// Readable failure output for the engine's records.

#include "kestrilo/checking/ip_info.hpp"
#include "kestrilo/checking/proxy_info.hpp"

#include <ostream>

namespace kestrilo {

// dump(-1) gives compact output, and the replace handler substitutes invalid UTF-8 rather than
// throwing.
inline void PrintTo(const ProxyInfo& entry, std::ostream* out) {
  *out << nlohmann::json(entry).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline void PrintTo(const IpInfo& info, std::ostream* out) {
  nlohmann::json json = nlohmann::json::object();
  // A key is added only when its field tests true; an unset optional such as a missing country
  // leaves the key out.
  const auto put = [&](const char* key, const auto& value) {
    if (value) json[key] = *value;
  };
  put("ip", info.ip);
  put("score", info.score);
  put("quality", info.quality);
  put("country", info.country);
  put("countryCode", info.countryCode);
  put("city", info.city);
  put("timezone", info.timezone);
  // error is always written, whatever its value.
  json["error"] = info.error;
  *out << json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kestrilo
