// The address database reader on a database written here, in both record layouts.
#include <gtest/gtest.h>

#include <filesystem>

#include "geo/geo_database.hpp"
#include "kestrilo/formats/mmdb_writer.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::online {
namespace {

namespace ip = boost::asio::ip;

TEST(GeoDatabase, ReadsBothLayoutsFromAWrittenDatabase) {
  mmdb::Writer writer("Test-City");
  writer.insert("81.2.69.0/24", {{"country_code", "GB"},
                                 {"city", "London"},
                                 {"timezone", ""},
                                 {"latitude", 51.5},
                                 {"longitude", -0.12}});
  writer.insert("81.2.69.128/25", {{"country", {{"iso_code", "IE"}}},
                                   {"city", {{"names", {{"en", "Dublin"}}}}},
                                   {"location", {{"time_zone", "Europe/Dublin"}}},
                                   {"autonomous_system_number", 65000}});
  // An IPv6 network, so the written database holds both address families.
  writer.insert("2001:db8:1::/48", {{"country_code", "FR"}});
  const kestrilo::test::TempFolder folder("kestrilo-unit-geo");
  const auto path = folder / "geo.mmdb";
  kestrilo::test::write_file(path, writer.serialize());
  const GeoDatabase db(path);
  // Removing the file after opening shows that lookups read from the existing mapping and not from
  // the path.
  std::filesystem::remove(path);  // memory-mapped: stays readable

  const auto london = db.lookup(ip::make_address("81.2.69.3"));
  ASSERT_TRUE(london);
  EXPECT_EQ(london->country_code, "GB");
  EXPECT_EQ(london->city, "London");
  EXPECT_EQ(london->timezone, std::nullopt);  // empty text counts as absent
  EXPECT_DOUBLE_EQ(*london->latitude, 51.5);

  const auto dublin = db.lookup(ip::make_address("81.2.69.200"));
  ASSERT_TRUE(dublin);
  EXPECT_EQ(dublin->country_code, "IE");
  EXPECT_EQ(dublin->city, "Dublin");
  EXPECT_EQ(dublin->timezone, "Europe/Dublin");
  EXPECT_EQ(dublin->asn, 65000u);

  EXPECT_EQ(db.lookup(ip::make_address("2001:db8:1::9"))->country_code, "FR");
  // An address outside every inserted network gives nullopt, both for IPv4 and outside the /48.
  EXPECT_FALSE(db.lookup(ip::make_address("8.8.8.8")));
  EXPECT_FALSE(db.lookup(ip::make_address("2001:db8:2::1")));
  // Opening a missing file throws; it does not build an empty database.
  EXPECT_THROW(GeoDatabase("/nonexistent.mmdb"), std::runtime_error);
}

}  // namespace
}  // namespace kestrilo::online
