#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrilo::online {

// The time zones of every country with the coordinates of each zone's principal place, read
// from the system's tz database table (zone.tab). Fills in the zone when an address database
// gives a country but no zone: the country's only zone, or the one whose place lies nearest
// to the address's coordinates.
class ZoneTable {
 public:
  ZoneTable() = default;
  // Throws std::runtime_error when the file cannot be read.
  static ZoneTable load(const std::filesystem::path& path);
  static ZoneTable parse(std::string_view text);

  std::optional<std::string> zone_for(std::string_view country_code, std::optional<double> latitude,
                                      std::optional<double> longitude) const;
  bool empty() const { return zones_.empty(); }

 private:
  struct Zone {
    std::string name;
    double latitude;
    double longitude;
  };
  std::unordered_map<std::string, std::vector<Zone>> zones_;
};

}  // namespace kestrilo::online
