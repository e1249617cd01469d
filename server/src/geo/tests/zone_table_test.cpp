// The time-zone table: a country's only zone, or the nearest place's.
#include <gtest/gtest.h>

#include "geo/zone_table.hpp"

namespace kestrilo::online {
namespace {

TEST(ZoneTable, OnlyZoneOrNearestPlace) {
  const auto table = ZoneTable::parse(
      "# comment\n"
      "NL\t+5222+00454\tEurope/Amsterdam\n"
      "US\t+404251-0740023\tAmerica/New_York\tEastern\n"
      "US\t+394421-1045903\tAmerica/Denver\tMountain\n"
      "US\t+340308-1181434\tAmerica/Los_Angeles\tPacific\n");
  // NL has a single zone, so no coordinates are needed.
  EXPECT_EQ(table.zone_for("NL", std::nullopt, std::nullopt), "Europe/Amsterdam");
  // Of the three US places, Los Angeles lies nearest to 37.42, -122.08.
  EXPECT_EQ(table.zone_for("US", 37.42, -122.08), "America/Los_Angeles");
  EXPECT_EQ(table.zone_for("US", 40.0, -105.0), "America/Denver");
  // A country with several zones and no coordinates yields nullopt, as does an unknown country.
  EXPECT_EQ(table.zone_for("US", std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(table.zone_for("ZZ", 1.0, 1.0), std::nullopt);
}

}  // namespace
}  // namespace kestrilo::online
