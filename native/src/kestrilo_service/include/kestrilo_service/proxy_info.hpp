#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kestrilo {

// The outcome of one proxy's check. Member names are the wire names.
struct ProxyResult {
  std::string proxyUrl{};  // type "_" host ":" port
  bool ipLeakingError = false;
  std::optional<std::string> ip{};
  std::optional<double> score{};
  std::optional<std::string> quality{};
  std::optional<std::string> country{};
  std::optional<std::string> countryCode{};
  std::optional<std::string> city{};
  std::optional<std::string> timezone{};
  std::string sessionId{};
  bool error = false;

  friend bool operator==(const ProxyResult&, const ProxyResult&) = default;
};

// One proxy line as parsed, with its session id and, once checked, its result.
struct ProxyInfo {
  std::string uri{};   // the line exactly as received
  std::string type{};  // "http", the URL form's scheme as written, or "unknown"
  std::string host{};
  std::string port{};  // digits as text, never range-checked
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  bool valid = false;
  std::optional<std::string> session_id{};
  std::optional<ProxyResult> res{};

  friend bool operator==(const ProxyInfo&, const ProxyInfo&) = default;
};

// JSON form: nlohmann::json objects keep their keys in ascending byte order; absent optionals
// are left out, present texts are written even when empty.
void to_json(nlohmann::json& out, const ProxyResult& result);
void to_json(nlohmann::json& out, const ProxyInfo& entry);
nlohmann::json proxy_list_to_json(const std::vector<ProxyInfo>& entries);

}  // namespace kestrilo
