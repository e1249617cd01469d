/*
 * Reads a MaxMind-format address database through libmaxminddb. The constructor maps the file and
 * keeps its database type. lookup turns the boost address into a sockaddr, performs one library
 * lookup, and fills each GeoRecord field by trying the GeoIP2 key path first and the flat one
 * after. A field that is missing, empty or of the wrong kind is left unset. The object owns the
 * MMDB_s handle: moves transfer it, and a moved-from object holds none, so nothing is closed
 * twice.
 */
#include "geo/geo_database.hpp"

#include <maxminddb.h>
#include <netinet/in.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace kestrilo::online {

namespace {

// A wrong type (a map or a number where text is wanted) and a zero-length string both count as
// absent.
std::optional<std::string> text_at(MMDB_entry_s entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data ||
      data.type != MMDB_DATA_TYPE_UTF8_STRING || data.data_size == 0) {
    return std::nullopt;
  }
  return std::string(data.utf8_string, data.data_size);
}

// Only the integer and floating types listed here are widened to double; strings, booleans, maps
// and other kinds give nullopt.
std::optional<double> number_at(MMDB_entry_s entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  switch (data.type) {
    case MMDB_DATA_TYPE_DOUBLE:
      return data.double_value;
    case MMDB_DATA_TYPE_FLOAT:
      return static_cast<double>(data.float_value);
    case MMDB_DATA_TYPE_UINT16:
      return data.uint16;
    case MMDB_DATA_TYPE_UINT32:
      return data.uint32;
    case MMDB_DATA_TYPE_INT32:
      return data.int32;
    case MMDB_DATA_TYPE_UINT64:
      return static_cast<double>(data.uint64);
    default:
      return std::nullopt;
  }
}

// The value at the first of several key paths that holds one of the wanted kind.
template <typename Read>
auto first_of(MMDB_entry_s entry, std::initializer_list<std::initializer_list<const char*>> paths,
              Read read) -> decltype(read(entry, nullptr)) {
  // MMDB_aget_value wants a null-terminated key list, so each path is copied and terminated. The
  // first path that yields a value wins; a path whose value is missing or of the wrong kind falls
  // through to the next.
  for (const auto& path : paths) {
    std::vector<const char*> keys(path);
    keys.push_back(nullptr);
    if (auto value = read(entry, keys.data())) return value;
  }
  return std::nullopt;
}

std::optional<std::string> first_text(
    MMDB_entry_s entry, std::initializer_list<std::initializer_list<const char*>> paths) {
  return first_of(entry, paths, text_at);
}

std::optional<double> first_number(
    MMDB_entry_s entry, std::initializer_list<std::initializer_list<const char*>> paths) {
  return first_of(entry, paths, number_at);
}

}  // namespace

GeoDatabase::GeoDatabase(const std::filesystem::path& path)
    : db_(std::make_unique<MMDB_s>()), path_(path) {
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db_.get());
  if (status != MMDB_SUCCESS) {
    // Dropping the handle keeps the destructor from closing a database that never opened.
    db_.reset();
    throw std::runtime_error("cannot open the address database " + path.string() + ": " +
                             MMDB_strerror(status));
  }
  // database_type can be null, in which case type_ stays empty.
  if (db_->metadata.database_type) type_ = db_->metadata.database_type;
}

GeoDatabase::~GeoDatabase() {
  if (db_) MMDB_close(db_.get());
}

GeoDatabase::GeoDatabase(GeoDatabase&&) noexcept = default;
GeoDatabase& GeoDatabase::operator=(GeoDatabase&& other) noexcept {
  if (this != &other) {
    // Closes this object's own handle before taking the other's; the moved-from unique_ptr becomes
    // null, so its destructor closes nothing.
    if (db_) MMDB_close(db_.get());
    db_ = std::move(other.db_);
    path_ = std::move(other.path_);
    type_ = std::move(other.type_);
  }
  return *this;
}

std::optional<GeoRecord> GeoDatabase::lookup(const boost::asio::ip::address& address) const {
  sockaddr_storage storage{};
  if (address.is_v4()) {
    // An IPv6 database finds IPv4 addresses in its ::a.b.c.d subtree by itself.
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
  } else {
    // An IPv6 address cannot be in an IPv4-only database, so the library is not asked.
    if (db_->metadata.ip_version == 4) return std::nullopt;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
  }
  int error = MMDB_SUCCESS;
  const auto result =
      MMDB_lookup_sockaddr(db_.get(), reinterpret_cast<const sockaddr*>(&storage), &error);
  // A library error and a missing entry both give nullopt, so callers cannot tell them apart.
  if (error != MMDB_SUCCESS || !result.found_entry) return std::nullopt;

  const auto entry = result.entry;
  GeoRecord record;
  // registered_country is used only when neither country layout names one.
  record.country_code = first_text(
      entry, {{"country", "iso_code"}, {"country_code"}, {"registered_country", "iso_code"}});
  record.country = first_text(entry, {{"country", "names", "en"}, {"country_name"}});
  record.city = first_text(entry, {{"city", "names", "en"}, {"city"}});
  record.timezone = first_text(entry, {{"location", "time_zone"}, {"timezone"}});
  record.latitude = first_number(entry, {{"location", "latitude"}, {"latitude"}});
  record.longitude = first_number(entry, {{"location", "longitude"}, {"longitude"}});
  if (auto asn = first_number(entry, {{"autonomous_system_number"}, {"asn"}})) {
    // The number was read as a double and is narrowed back to 32 bits here.
    record.asn = static_cast<std::uint32_t>(*asn);
  }
  record.as_organization =
      first_text(entry, {{"autonomous_system_organization"}, {"as_organization"}, {"org"}});
  return record;
}

}  // namespace kestrilo::online
