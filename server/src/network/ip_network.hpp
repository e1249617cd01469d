#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

namespace kestrilo::online {

// An address block such as "10.0.0.0/8" or "fd00::/8"; a bare address is a block of one.
struct IpNetwork {
  boost::asio::ip::address base;
  unsigned prefix = 0;

  // Throws std::invalid_argument for anything that is not an address with an optional prefix.
  static IpNetwork parse(std::string_view text);
  bool contains(const boost::asio::ip::address& address) const;
  std::string to_string() const;
};

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d, as a dual-stack socket reports IPv4 peers)
// becomes the plain IPv4 address; every other address stays as it is.
boost::asio::ip::address unmap(const boost::asio::ip::address& address);

}  // namespace kestrilo::online
