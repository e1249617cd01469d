#pragma once

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <optional>
#include <vector>

#include "geo/geo_database.hpp"
#include "geo/zone_table.hpp"

namespace kestrilo::online {

// Where an address is: the city databases in order (the first that knows the address gives
// its fields), the ASN database for the network's owner, ICU for the country's name and the
// zone table for a zone the databases leave out.
class IpLocator {
 public:
  IpLocator() = default;
  IpLocator(std::vector<GeoDatabase> city_databases, std::optional<GeoDatabase> asn_database,
            ZoneTable zones);

  GeoRecord locate(const boost::asio::ip::address& address) const;

 private:
  std::vector<GeoDatabase> cities_;
  std::optional<GeoDatabase> asn_;
  ZoneTable zones_;
};

}  // namespace kestrilo::online
