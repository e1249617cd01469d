/*
 * Builds a country-to-zones map from zone.tab text and picks a zone for a country. parse reads
 * tab-separated lines, splits the coordinate column into latitude and longitude, and silently
 * drops any line it cannot read. zone_for returns a country's only zone as it stands, and
 * otherwise needs coordinates to pick the zone whose place lies at the smallest angular distance.
 */
#include "geo/zone_table.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrilo::online {

namespace {

// "+4230" or "+423000" degrees-minutes(-seconds), latitude with 2 degree digits, longitude 3.
std::optional<double> parse_angle(std::string_view text, std::size_t degree_digits) {
  // Latitudes are 5 or 7 characters ("+5222", "+404251") and longitudes 6 or 8 ("+00454",
  // "-0740023"); any other length is refused.
  if (text.size() != 1 + degree_digits + 2 && text.size() != 1 + degree_digits + 4) {
    return std::nullopt;
  }
  double sign = text[0] == '-' ? -1.0 : text[0] == '+' ? 1.0 : 0.0;
  if (sign == 0.0) return std::nullopt;
  double parts[3] = {0, 0, 0};
  std::size_t pos = 1;
  const std::size_t widths[3] = {degree_digits, 2, 2};
  // In the short form, pos reaches the end before the seconds, so they stay 0. Example: "+404251"
  // gives 40 + 42/60 + 51/3600 ≈ 40.714.
  for (int i = 0; i < 3 && pos < text.size(); ++i) {
    for (std::size_t k = 0; k < widths[i]; ++k, ++pos) {
      if (text[pos] < '0' || text[pos] > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (text[pos] - '0');
    }
  }
  return sign * (parts[0] + parts[1] / 60.0 + parts[2] / 3600.0);
}

}  // namespace

ZoneTable ZoneTable::load(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the time-zone table " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

ZoneTable ZoneTable::parse(std::string_view text) {
  ZoneTable table;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string_view> columns;
    std::string_view rest(line);
    // Columns past the third, such as zone.tab's free-text comment, are split off but never used.
    while (!rest.empty()) {
      const auto tab = rest.find('\t');
      columns.push_back(rest.substr(0, tab));
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    if (columns.size() < 3) continue;
    const auto coordinates = columns[1];
    // The search starts at index 1 so that the latitude's own sign is skipped: "+404251-0740023"
    // splits at the "-" at index 7.
    const auto split = coordinates.find_first_of("+-", 1);
    if (split == std::string_view::npos) continue;
    const auto latitude = parse_angle(coordinates.substr(0, split), 2);
    const auto longitude = parse_angle(coordinates.substr(split), 3);
    if (!latitude || !longitude) continue;
    // Each readable line for a country appends a zone, in file order.
    table.zones_[std::string(columns[0])].push_back(
        Zone{std::string(columns[2]), *latitude, *longitude});
  }
  return table;
}

std::optional<std::string> ZoneTable::zone_for(std::string_view country_code,
                                               std::optional<double> latitude,
                                               std::optional<double> longitude) const {
  const auto it = zones_.find(std::string(country_code));
  if (it == zones_.end() || it->second.empty()) return std::nullopt;
  const auto& zones = it->second;
  // A single zone is returned even when the coordinates point elsewhere.
  if (zones.size() == 1) return zones.front().name;
  if (!latitude || !longitude) return std::nullopt;
  // Great-circle distance is overkill for picking the nearest; the spherical law of cosines is
  // plenty at this scale.
  constexpr double rad = 3.14159265358979323846 / 180.0;
  const Zone* best = nullptr;
  double best_distance = 0;
  for (const auto& zone : zones) {
    const double c = std::sin(*latitude * rad) * std::sin(zone.latitude * rad) +
                     std::cos(*latitude * rad) * std::cos(zone.latitude * rad) *
                         std::cos((*longitude - zone.longitude) * rad);
    // Clamping keeps acos within its domain when rounding pushes the cosine just past ±1. The
    // result is an angle in radians, used only for comparison.
    const double distance = std::acos(std::fmax(-1.0, std::fmin(1.0, c)));
    // The strict comparison means that on a tie the zone listed first is kept.
    if (!best || distance < best_distance) {
      best = &zone;
      best_distance = distance;
    }
  }
  return best->name;
}

}  // namespace kestrilo::online
