#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "geo/geo_database.hpp"

namespace kestrilo::online {

// How trustworthy an exit address looks, as a risk score from 0 (clean) to 1 (risky) and a
// quality level. The heuristic adds up what it can see:
//
//   base                                                   0.10
//   address not globally routable (private, loopback,      +0.50  the service can only have
//     link-local, shared, documentation, reserved)                 seen it from inside a network
//   network of a hosting provider (ASN in the configured   +0.35  exits in data centres are
//     list, or an owner name such as "hosting", "cloud")           what abusers rent
//   routable address the databases cannot place             +0.15
//   the request carries forwarding headers (Via,            +0.20  the proxy announces itself or
//     Forwarded, X-Forwarded-For, ...) not added by a              passes on who is behind it
//     trusted hop of our own
//
// clamped to [0, 1] and rounded to two decimals. Quality: "high" below 0.35, "medium" below
// 0.65, "low" from 0.65 on.
struct RiskInputs {
  boost::asio::ip::address address;
  const GeoRecord& location;
  bool forwarding_headers = false;
};

struct RiskAssessment {
  double score = 0;
  std::string quality;
};

class RiskHeuristic {
 public:
  explicit RiskHeuristic(std::vector<std::uint32_t> hosting_asns = {});
  RiskAssessment assess(const RiskInputs& inputs) const;

 private:
  bool is_hosting(const GeoRecord& location) const;
  std::vector<std::uint32_t> hosting_asns_;
};

// True for addresses that cannot appear as a source on the public internet.
bool is_special_purpose(const boost::asio::ip::address& address);

}  // namespace kestrilo::online
