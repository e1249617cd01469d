/*
 * Combines several databases into one answer for an address: the first city database with an entry
 * supplies the record, the ASN database fills in the network owner only when that record lacks an
 * ASN, and ICU and the zone table add a country name and a zone when a country code is known
 * without them.
 */
#include "geo/ip_locator.hpp"

#include "geo/country_names.hpp"

namespace kestrilo::online {

IpLocator::IpLocator(std::vector<GeoDatabase> city_databases,
                     std::optional<GeoDatabase> asn_database, ZoneTable zones)
    : cities_(std::move(city_databases)), asn_(std::move(asn_database)), zones_(std::move(zones)) {}

GeoRecord IpLocator::locate(const boost::asio::ip::address& address) const {
  GeoRecord record;
  // The first database with an entry wins outright; later databases never fill gaps left in its
  // record.
  for (const auto& database : cities_) {
    if (auto found = database.lookup(address)) {
      record = std::move(*found);
      break;
    }
  }
  if (asn_ && !record.asn) {
    if (auto found = asn_->lookup(address)) {
      record.asn = found->asn;
      // The ASN database's organization replaces the city record's, even when it has none.
      record.as_organization = found->as_organization;
    }
  }
  if (record.country_code && !record.country) record.country = country_name(*record.country_code);
  if (record.country_code && !record.timezone) {
    record.timezone = zones_.zone_for(*record.country_code, record.latitude, record.longitude);
  }
  return record;
}

}  // namespace kestrilo::online
