/*
 * Parses address blocks and tests membership byte by byte under the prefix mask. IPv4-mapped IPv6
 * addresses are unmapped both when parsing and when checking, so a block and a candidate compare
 * as IPv4 in whichever form the socket reported them.
 */
#include "network/ip_network.hpp"

#include <charconv>
#include <stdexcept>

namespace kestrilo::online {

namespace ip = boost::asio::ip;

ip::address unmap(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

IpNetwork IpNetwork::parse(std::string_view text) {
  std::string_view address_part = text;
  std::string_view prefix_part;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    address_part = text.substr(0, slash);
    prefix_part = text.substr(slash + 1);
  }
  boost::system::error_code ec;
  const auto base = ip::make_address(std::string(address_part), ec);
  if (ec) throw std::invalid_argument("not an address: \"" + std::string(text) + "\"");
  IpNetwork network{unmap(base), base.is_v4() ? 32u : 128u};
  // A mapped base becomes IPv4, so its default and its maximum prefix are both 32, not 128.
  if (network.base.is_v4() && base.is_v6()) network.prefix = 32;
  if (!prefix_part.empty()) {
    unsigned prefix = 0;
    const auto [end, err] =
        std::from_chars(prefix_part.data(), prefix_part.data() + prefix_part.size(), prefix);
    if (err != std::errc() || end != prefix_part.data() + prefix_part.size() ||
        prefix > (network.base.is_v4() ? 32u : 128u)) {
      throw std::invalid_argument("not a network prefix: \"" + std::string(text) + "\"");
    }
    network.prefix = prefix;
  } else if (text.find('/') != std::string_view::npos) {
    throw std::invalid_argument("not a network prefix: \"" + std::string(text) + "\"");
  }
  return network;
}

bool IpNetwork::contains(const ip::address& candidate) const {
  const auto address = unmap(candidate);
  // An IPv4 candidate is never inside an IPv6 block, and an IPv6 candidate is never inside an IPv4
  // block.
  if (address.is_v4() != base.is_v4()) return false;
  auto compare = [this](const auto& a, const auto& b) {
    unsigned bits = prefix;
    for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
      const unsigned take = bits >= 8 ? 8 : bits;
      const unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
      if ((a[i] & mask) != (b[i] & mask)) return false;
      bits -= take;
    }
    return true;
  };
  if (address.is_v4()) return compare(address.to_v4().to_bytes(), base.to_v4().to_bytes());
  return compare(address.to_v6().to_bytes(), base.to_v6().to_bytes());
}

std::string IpNetwork::to_string() const { return base.to_string() + "/" + std::to_string(prefix); }

}  // namespace kestrilo::online
