// Who a per-client rate rule counts as one client.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace kestrilo::accounts {

// An IPv4 address counts whole; an IPv6 address by the network of `ipv6_prefix` bits that holds
// it ("2001:db8:1:2::/64"), since one host or home commonly has a whole /64 to pick from. An
// IPv4-mapped IPv6 address counts as its IPv4 address.
std::string client_network(const boost::asio::ip::address& address, unsigned ipv6_prefix);

}  // namespace kestrilo::accounts
