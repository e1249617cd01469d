#include "kestrilo/checking/proxy_info.hpp"
#include "kestrilo/checking/proxy_parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrilo {
namespace {

std::vector<std::string> keys_of(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

using Keys = std::vector<std::string>;

TEST(ProxyJson, UnmatchedLineHasSixKeysInByteOrder) {
  ProxyInfo entry = parse_proxy_line("not a proxy");
  entry.session_id = "42";
  const nlohmann::json json = entry;
  EXPECT_EQ(keys_of(json), (Keys{"host", "port", "session_id", "type", "uri", "valid"}));
  EXPECT_EQ(json.dump(),
            R"({"host":"","port":"","session_id":"42","type":"unknown","uri":"not a proxy",)"
            R"("valid":false})");
}

TEST(ProxyJson, CredentialsPresentOnlyForCredentialForms) {
  EXPECT_EQ(keys_of(nlohmann::json(parse_proxy_line("h:1"))),
            (Keys{"host", "port", "type", "uri", "valid"}));
  const nlohmann::json with = parse_proxy_line("h:1:u:");
  EXPECT_EQ(keys_of(with), (Keys{"host", "password", "port", "type", "uri", "username", "valid"}));
  EXPECT_EQ(with["password"], "");
}

TEST(ProxyJson, FailedResultHasFourKeys) {
  ProxyInfo entry = parse_proxy_line("h:1");
  entry.session_id = "7";
  entry.res = ProxyResult{.proxyUrl = "http_h:1", .sessionId = "7", .error = true};
  const nlohmann::json json = entry;
  EXPECT_EQ(keys_of(json), (Keys{"host", "port", "res", "session_id", "type", "uri", "valid"}));
  EXPECT_EQ(json["res"].dump(),
            R"({"error":true,"ipLeakingError":false,"proxyUrl":"http_h:1","sessionId":"7"})");
}

TEST(ProxyJson, FullResultHasElevenKeysInByteOrder) {
  const ProxyResult result{.proxyUrl = "socks5_h:1",
                           .ipLeakingError = true,
                           .ip = "203.0.113.9",
                           .score = 0.25,
                           .quality = "high",
                           .country = "Iceland",
                           .countryCode = "IS",
                           .city = "",
                           .timezone = "Atlantic/Reykjavik",
                           .sessionId = "99",
                           .error = false};
  const nlohmann::json json = result;
  EXPECT_EQ(keys_of(json), (Keys{"city", "country", "countryCode", "error", "ip", "ipLeakingError",
                                 "proxyUrl", "quality", "score", "sessionId", "timezone"}));
  EXPECT_EQ(json["city"], "");
  EXPECT_EQ(nlohmann::json::parse(json.dump())["score"].get<double>(), 0.25);
}

TEST(ProxyJson, NonFiniteScoreIsWrittenAsNull) {
  const ProxyResult result{.score = std::numeric_limits<double>::infinity()};
  EXPECT_TRUE(nlohmann::json::parse(nlohmann::json(result).dump())["score"].is_null());
}

TEST(ProxyJson, ListIsAnArrayInOrder) {
  const auto list = proxy_list_to_json({parse_proxy_line("a:1"), parse_proxy_line("b:2")});
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["host"], "a");
  EXPECT_EQ(list[1]["host"], "b");
  EXPECT_EQ(proxy_list_to_json({}).dump(), "[]");
}

}  // namespace
}  // namespace kestrilo
