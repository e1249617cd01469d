// The risk heuristic: what each sign of a proxy or a hosting network adds to the score.
#include <gtest/gtest.h>

#include <vector>

#include "geo/risk_assessment.hpp"

namespace kestrilo::online {
namespace {

namespace ip = boost::asio::ip;

TEST(RiskHeuristic, AddsUpWhatItSees) {
  // ASN 64500 is configured as hosting, so the record named "hosting" is caught by its number and
  // the record named "cloud" only by its owner name.
  const RiskHeuristic risk({64500});
  GeoRecord placed;
  placed.country_code = "NL";
  GeoRecord hosting = placed;
  hosting.asn = 64500;
  GeoRecord cloud = placed;
  cloud.as_organization = "Example Cloud Hosting B.V.";
  const GeoRecord unknown;
  struct Case {
    const char* address;
    const GeoRecord& location;
    bool forwarding;
    double score;
    const char* quality;
  };
  for (const auto& c : std::vector<Case>{{"81.2.69.1", placed, false, 0.10, "high"},
                                         {"81.2.69.1", placed, true, 0.30, "high"},
                                         {"81.2.69.1", unknown, false, 0.25, "high"},
                                         {"81.2.69.1", hosting, false, 0.45, "medium"},
                                         {"81.2.69.1", cloud, true, 0.65, "low"},
                                         {"127.0.0.1", unknown, false, 0.60, "medium"},
                                         {"192.168.1.1", unknown, true, 0.80, "low"},
                                         {"fe80::1", hosting, true, 1.0, "low"},
                                         {"100.64.0.1", unknown, false, 0.60, "medium"}}) {
    const auto result = risk.assess({ip::make_address(c.address), c.location, c.forwarding});
    EXPECT_DOUBLE_EQ(result.score, c.score) << c.address;
    EXPECT_EQ(result.quality, c.quality) << c.address;
  }
}

}  // namespace
}  // namespace kestrilo::online
