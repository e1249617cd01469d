#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct MMDB_s;

namespace kestrilo::online {

// What one database knows of an address. Empty texts in a database count as absent.
struct GeoRecord {
  std::optional<std::string> country_code;  // ISO 3166-1 alpha-2
  std::optional<std::string> country;       // English name
  std::optional<std::string> city;
  std::optional<std::string> timezone;  // IANA zone name
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::uint32_t> asn;
  std::optional<std::string> as_organization;
};

// One MaxMind-format database, opened read-only and memory-mapped; lookups are thread-safe.
// Reads both the GeoIP2 layout (country.iso_code, city.names.en, location.time_zone,
// autonomous_system_number) and the flat layout of the free city databases (country_code,
// city, timezone, latitude, longitude).
class GeoDatabase {
 public:
  // Throws std::runtime_error naming the file and libmaxminddb's reason.
  explicit GeoDatabase(const std::filesystem::path& path);
  ~GeoDatabase();
  GeoDatabase(GeoDatabase&&) noexcept;
  GeoDatabase& operator=(GeoDatabase&&) noexcept;

  // nullopt when the database holds no entry for the address.
  std::optional<GeoRecord> lookup(const boost::asio::ip::address& address) const;
  const std::string& type() const { return type_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::unique_ptr<MMDB_s> db_;
  std::filesystem::path path_;
  std::string type_;
};

}  // namespace kestrilo::online
