/*
 * Scores how risky a client address looks. A fixed list of special-purpose blocks, built once,
 * decides whether the address is not publicly routable. is_hosting matches the record's ASN
 * against the configured list, or its owner name against fixed words. assess adds the fixed
 * weights for each sign it sees, then clamps and rounds the score before mapping it to a quality
 * level.
 */
#include "geo/risk_assessment.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "network/ip_network.hpp"

namespace kestrilo::online {

namespace {

// IANA special-purpose blocks that never source public traffic.
const std::vector<IpNetwork>& special_blocks() {
  // Built on first use; initialisation of a function-local static happens only once, even across
  // threads.
  static const std::vector<IpNetwork> blocks = [] {
    std::vector<IpNetwork> list;
    for (const auto* text :
         {"0.0.0.0/8",       "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",    "169.254.0.0/16",
          "172.16.0.0/12",   "192.0.0.0/24",   "192.0.2.0/24",  "192.168.0.0/16", "198.18.0.0/15",
          "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",   "240.0.0.0/4",    "::/128",
          "::1/128",         "64:ff9b:1::/48", "100::/64",      "2001:db8::/32",  "fc00::/7",
          "fe80::/10",       "ff00::/8"}) {
      list.push_back(IpNetwork::parse(text));
    }
    return list;
  }();
  return blocks;
}

// Lowercases only the text, so each word must already be lowercase. The match is a plain
// substring: "server" also matches "Observers".
bool contains_word(const std::string& text, std::string_view word) {
  const auto it =
      std::search(text.begin(), text.end(), word.begin(), word.end(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != text.end();
}

}  // namespace

bool is_special_purpose(const boost::asio::ip::address& address) {
  const auto plain = unmap(address);
  return std::any_of(special_blocks().begin(), special_blocks().end(),
                     [&](const IpNetwork& block) { return block.contains(plain); });
}

RiskHeuristic::RiskHeuristic(std::vector<std::uint32_t> hosting_asns)
    : hosting_asns_(std::move(hosting_asns)) {}

bool RiskHeuristic::is_hosting(const GeoRecord& location) const {
  // A listed ASN settles the question before any owner name is examined.
  if (location.asn &&
      std::find(hosting_asns_.begin(), hosting_asns_.end(), *location.asn) != hosting_asns_.end()) {
    return true;
  }
  if (!location.as_organization) return false;
  for (auto word : {"hosting", "cloud", "datacenter", "data center", "server", "vps", "colo"}) {
    if (contains_word(*location.as_organization, word)) return true;
  }
  return false;
}

RiskAssessment RiskHeuristic::assess(const RiskInputs& inputs) const {
  double score = 0.10;
  const bool special = is_special_purpose(inputs.address);
  if (special) score += 0.50;
  if (is_hosting(inputs.location)) score += 0.35;
  // Special addresses are never placed by the databases, so they are spared this extra penalty on
  // top of the +0.50.
  if (!special && !inputs.location.country_code) score += 0.15;
  if (inputs.forwarding_headers) score += 0.20;
  // Rounding cleans up sums such as 0.10 + 0.20 = 0.30000000000000004, giving 0.30; the clamp caps
  // 0.10 + 0.50 + 0.35 + 0.20 = 1.15 at 1.0.
  score = std::round(std::clamp(score, 0.0, 1.0) * 100.0) / 100.0;

  RiskAssessment result;
  result.score = score;
  // Both bounds are exclusive for the better level, so a score of exactly 0.65 is "low".
  result.quality = score < 0.35 ? "high" : score < 0.65 ? "medium" : "low";
  return result;
}

}  // namespace kestrilo::online
