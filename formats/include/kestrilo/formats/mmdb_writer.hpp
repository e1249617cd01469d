#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo::mmdb {

// Writes small databases in the MaxMind DB format (version 2.0): an IPv6 search tree with
// 24-bit records, IPv4 networks in its ::/96 subtree, and JSON values as data (objects as maps,
// texts, booleans, unsigned integers as uint32/uint64, negative ones as int32, fractions as
// doubles, arrays). Enough for test fixtures and a local sample; real databases come from
// their publishers.
class Writer {
 public:
  explicit Writer(std::string database_type, std::string description = "");

  // Adds a network ("203.0.113.0/24", "2001:db8::/32", or a bare address). A more specific
  // network inserted after a wider one takes its part of it. Throws std::invalid_argument for
  // text that is no network.
  void insert(std::string_view network, const nlohmann::json& data);

  // The whole database file. libmaxminddb refuses a build time of 0.
  std::string serialize(std::uint64_t build_epoch = 1) const;

 private:
  struct Record {
    enum class Kind { empty, node, data } kind = Kind::empty;
    std::uint32_t value = 0;
  };
  struct Node {
    Record left, right;
  };
  std::uint32_t data_offset(const nlohmann::json& data);

  std::string database_type_;
  std::string description_;
  std::vector<Node> nodes_;
  std::string data_;
  std::map<std::string, std::uint32_t> offsets_;  // encoded value -> offset in data_
};

// Encodes one value in the data-section format.
std::string encode(const nlohmann::json& value);

}  // namespace kestrilo::mmdb
