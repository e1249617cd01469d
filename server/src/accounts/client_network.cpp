/*
 * Reduces a peer address to the key that per-client rate rules count under. IPv4 and IPv4-mapped
 * addresses are returned as plain text. Other IPv6 addresses have the bits past the prefix zeroed
 * and get a "/prefix" suffix.
 */
#include "accounts/client_network.hpp"

#include <algorithm>

namespace kestrilo::accounts {

namespace ip = boost::asio::ip;

std::string client_network(const ip::address& address, unsigned ipv6_prefix) {
  if (address.is_v4()) return address.to_string();
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  const unsigned prefix = std::min(ipv6_prefix, 128u);
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  for (unsigned i = 0; i < bytes.size(); ++i) {
    // With prefix 60, bytes 0–6 keep all their bits, byte 7 keeps 4 (mask 0xF0), and bytes 8–15
    // become zero.
    const unsigned kept = prefix > i * 8 ? std::min(prefix - i * 8, 8u) : 0;
    bytes[i] = static_cast<unsigned char>(bytes[i] & ((0xFF00u >> kept) & 0xFFu));
  }
  return ip::address_v6(bytes).to_string() + "/" + std::to_string(prefix);
}

}  // namespace kestrilo::accounts
