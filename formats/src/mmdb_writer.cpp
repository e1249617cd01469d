/*
 * Builds a MaxMind DB file: a binary tree over 128-bit addresses whose records point into a data
 * section of deduplicated values, followed by a metadata map. encode turns JSON into the format's
 * typed encoding. insert parses a network, stores its value once through data_offset, and walks or
 * splits tree nodes down to the prefix length. serialize lays out the nodes as pairs of 24-bit
 * records, then a 16-byte separator, the data and the metadata. IPv4 networks sit at the low end
 * of the IPv6 space, so one tree serves both.
 */
#include "kestrilo/formats/mmdb_writer.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace kestrilo::mmdb {

namespace {

// The format's type numbers; those above 7 are extended types that need a second byte.
enum Type : int {
  kPointer = 1,
  kString = 2,
  kDouble = 3,
  kUint16 = 5,
  kUint32 = 6,
  kMap = 7,
  kInt32 = 8,
  kUint64 = 9,
  kArray = 11,
  kBoolean = 14,
};

// The size goes in the low five bits. Below 29 it is stored as is. From 29 to 284 it is 29 plus
// one byte of size - 29. Up to 65820 it is 30 plus two bytes of size - 285. Beyond that it is 31
// plus three bytes of size - 65821. Example: 300 gives 30, then 0x00 0x0F.
void control(std::string& out, int type, std::size_t size) {
  unsigned char first = 0;
  std::string extra;
  if (size < 29) {
    first = static_cast<unsigned char>(size);
  } else if (size < 29 + 256) {
    first = 29;
    extra.push_back(static_cast<char>(size - 29));
  } else if (size < 285 + 65536) {
    first = 30;
    const std::size_t v = size - 285;
    extra.push_back(static_cast<char>(v >> 8));
    extra.push_back(static_cast<char>(v & 0xFF));
  } else {
    first = 31;
    const std::size_t v = size - 65821;
    extra.push_back(static_cast<char>((v >> 16) & 0xFF));
    extra.push_back(static_cast<char>((v >> 8) & 0xFF));
    extra.push_back(static_cast<char>(v & 0xFF));
  }
  // Types up to 7 fill the top three bits. An extended type leaves them zero and adds a byte of
  // type - 7 before any size bytes, e.g. 1 for kInt32 and 7 for kBoolean.
  if (type <= 7) {
    out.push_back(static_cast<char>((type << 5) | first));
  } else {
    out.push_back(static_cast<char>(first));
    out.push_back(static_cast<char>(type - 7));
  }
  out += extra;
}

// Big-endian without leading zero bytes, the byte count going into the size field: 300 becomes
// 0x01 0x2C with size 2, and 0 has no bytes.
void unsigned_value(std::string& out, int type, std::uint64_t value) {
  std::string bytes;
  while (value) {
    bytes.insert(bytes.begin(), static_cast<char>(value & 0xFF));
    value >>= 8;
  }
  control(out, type, bytes.size());
  out += bytes;
}

void encode_into(std::string& out, const nlohmann::json& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      control(out, kString, text.size());
      out += text;
      break;
    }
    case json::value_t::boolean:
      // A boolean's value is its size field; it has no payload.
      control(out, kBoolean, value.get<bool>() ? 1 : 0);
      break;
    case json::value_t::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      // Values that fit in 32 bits take uint32; larger ones take uint64.
      unsigned_value(out, v <= 0xFFFFFFFFu ? kUint32 : kUint64, v);
      break;
    }
    case json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      if (v >= 0) {
        unsigned_value(out, v <= 0xFFFFFFFF ? kUint32 : kUint64, static_cast<std::uint64_t>(v));
      } else {
        // Negative integers are written as four two's-complement bytes, high first: -1 becomes FF
        // FF FF FF.
        const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
        control(out, kInt32, 4);
        for (int shift = 24; shift >= 0; shift -= 8)
          out.push_back(static_cast<char>((bits >> shift) & 0xFF));
      }
      break;
    }
    case json::value_t::number_float: {
      const double d = value.get<double>();
      std::uint64_t bits = 0;
      static_assert(sizeof bits == sizeof d);
      // The double's IEEE bits, written high byte first in eight bytes.
      std::memcpy(&bits, &d, sizeof d);
      control(out, kDouble, 8);
      for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((bits >> shift) & 0xFF));
      break;
    }
    case json::value_t::object:
      // The default nlohmann::json keeps object keys sorted, so equal objects encode to equal
      // bytes, which data_offset's deduplication needs.
      control(out, kMap, value.size());
      for (const auto& [key, item] : value.items()) {
        control(out, kString, key.size());
        out += key;
        encode_into(out, item);
      }
      break;
    case json::value_t::array:
      control(out, kArray, value.size());
      for (const auto& item : value) encode_into(out, item);
      break;
    default:
      // Null and the remaining kinds have no encoding.
      throw std::invalid_argument("the database format has no form for " + value.dump());
  }
}

// 128 bits of the network and its prefix length in the IPv6 tree.
std::pair<std::array<std::uint8_t, 16>, unsigned> parse_network(std::string_view text) {
  // inet_pton needs a NUL-terminated string, hence a copy of the part before any slash.
  std::string address(text.substr(0, text.find('/')));
  std::array<std::uint8_t, 16> bits{};
  unsigned width = 0;
  // An IPv4 address fills the last four bytes, placing it under ::/96.
  if (inet_pton(AF_INET, address.c_str(), bits.data() + 12) == 1) {
    width = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), bits.data()) == 1) {
    width = 128;
  } else {
    throw std::invalid_argument("not a network: " + std::string(text));
  }
  unsigned prefix = width;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    // The prefix must be plain digits filling the rest of the text and no wider than the address.
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (err != std::errc() || end != digits.data() + digits.size() || prefix > width) {
      throw std::invalid_argument("not a network: " + std::string(text));
    }
  }
  return {bits, prefix + (128 - width)};
}

}  // namespace

std::string encode(const nlohmann::json& value) {
  std::string out;
  encode_into(out, value);
  return out;
}

Writer::Writer(std::string database_type, std::string description)
    : database_type_(std::move(database_type)), description_(std::move(description)) {
  // Node 0 is the root and starts with two empty records.
  nodes_.emplace_back();
}

// Equal values share one copy. The map is keyed by encoded bytes, and offsets count from the start
// of the data section.
std::uint32_t Writer::data_offset(const nlohmann::json& data) {
  auto encoded = encode(data);
  const auto found = offsets_.find(encoded);
  if (found != offsets_.end()) return found->second;
  const auto offset = static_cast<std::uint32_t>(data_.size());
  data_ += encoded;
  offsets_.emplace(std::move(encoded), offset);
  return offset;
}

void Writer::insert(std::string_view network, const nlohmann::json& data) {
  const auto [bits, prefix] = parse_network(network);
  const Record leaf{Record::Kind::data, data_offset(data)};
  if (prefix == 0) throw std::invalid_argument("a network of every address is not supported");
  std::uint32_t node = 0;
  for (unsigned i = 0; i < prefix; ++i) {
    // Bits are read from the top of byte 0 downward; a set bit goes right.
    const bool right = (bits[i / 8] >> (7 - i % 8)) & 1;
    Record& record = right ? nodes_[node].right : nodes_[node].left;
    if (i + 1 == prefix) {
      // The last bit's record becomes the leaf even if it held a subtree. Inserting a wider
      // network after narrower ones inside it therefore replaces them, while wider-first keeps
      // both.
      record = leaf;
      return;
    }
    // An empty or data record on the path becomes a new node whose two halves both inherit that
    // record.
    if (record.kind != Record::Kind::node) {
      const Record inherited = record;  // a wider network's data covers both halves
      const auto child = static_cast<std::uint32_t>(nodes_.size());
      (right ? nodes_[node].right : nodes_[node].left) = Record{Record::Kind::node, child};
      nodes_.push_back(Node{inherited, inherited});
      node = child;
    } else {
      node = record.value;
    }
  }
}

std::string Writer::serialize(std::uint64_t build_epoch) const {
  const auto node_count = static_cast<std::uint32_t>(nodes_.size());
  // node_count means no data, a smaller value is a node index, and data sits at node_count + 16 +
  // offset; with 3 nodes, offset 10 becomes 29.
  auto value_of = [&](const Record& record) -> std::uint32_t {
    switch (record.kind) {
      case Record::Kind::empty:
        return node_count;
      case Record::Kind::node:
        return record.value;
      case Record::Kind::data:
        return node_count + 16 + record.value;
    }
    return node_count;
  };
  // The largest possible record value must stay below 2^24 to fit in three bytes.
  if (static_cast<std::uint64_t>(node_count) + 16 + data_.size() >= (1u << 24)) {
    throw std::length_error("too large for 24-bit records");
  }
  std::string out;
  out.reserve(nodes_.size() * 6 + 16 + data_.size() + 256);
  for (const auto& node : nodes_) {
    // Each node is six bytes: the left record, then the right, three big-endian bytes each.
    for (const auto& record : {node.left, node.right}) {
      const auto v = value_of(record);
      out.push_back(static_cast<char>((v >> 16) & 0xFF));
      out.push_back(static_cast<char>((v >> 8) & 0xFF));
      out.push_back(static_cast<char>(v & 0xFF));
    }
  }
  // These 16 zero bytes between tree and data are why data records add 16.
  out.append(16, '\0');
  out += data_;
  // The marker a reader looks for to find where the metadata starts.
  out += std::string("\xAB\xCD\xEF") + "MaxMind.com";
  // The metadata map, with each integer in the type the format prescribes.
  std::string meta;
  // The count 9 must match the number of key calls below.
  control(meta, kMap, 9);
  auto key = [&](const std::string& name) {
    control(meta, kString, name.size());
    meta += name;
  };
  key("binary_format_major_version");
  unsigned_value(meta, kUint16, 2);
  key("binary_format_minor_version");
  unsigned_value(meta, kUint16, 0);
  key("build_epoch");
  unsigned_value(meta, kUint64, build_epoch);
  key("database_type");
  encode_into(meta, database_type_);
  key("description");
  encode_into(meta, nlohmann::json{{"en", description_}});
  key("ip_version");
  // 6 because the tree is built over 128-bit addresses even for IPv4 data.
  unsigned_value(meta, kUint16, 6);
  key("languages");
  encode_into(meta, nlohmann::json::array({"en"}));
  key("node_count");
  unsigned_value(meta, kUint32, node_count);
  key("record_size");
  unsigned_value(meta, kUint16, 24);
  return out + meta;
}

}  // namespace kestrilo::mmdb
