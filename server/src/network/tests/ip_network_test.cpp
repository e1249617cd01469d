// Address blocks: parsing and membership by prefix, IPv4, IPv6 and mapped addresses.
#include <gtest/gtest.h>

#include "network/ip_network.hpp"

namespace kestrilo::online {
namespace {

namespace ip = boost::asio::ip;

TEST(IpNetwork, ContainsByPrefix) {
  const auto v4 = IpNetwork::parse("10.0.0.0/8");
  EXPECT_TRUE(v4.contains(ip::make_address("10.255.0.1")));
  EXPECT_FALSE(v4.contains(ip::make_address("11.0.0.1")));
  // The mapped form is unmapped before comparing, so it falls in the IPv4 block.
  EXPECT_TRUE(v4.contains(ip::make_address("::ffff:10.1.1.1")));  // dual-stack peers
  const auto v6 = IpNetwork::parse("fd00::/8");
  EXPECT_TRUE(v6.contains(ip::make_address("fd12::1")));
  // An IPv4 address never matches an IPv6 block.
  EXPECT_FALSE(v6.contains(ip::make_address("10.0.0.1")));
  EXPECT_TRUE(IpNetwork::parse("192.0.2.7").contains(ip::make_address("192.0.2.7")));
  EXPECT_FALSE(IpNetwork::parse("192.0.2.7").contains(ip::make_address("192.0.2.8")));
  // With /12 only the top four bits of the second byte count: 31 and 16 share 0x10, while 32 has
  // 0x20.
  EXPECT_TRUE(IpNetwork::parse("172.16.0.0/12").contains(ip::make_address("172.31.255.255")));
  EXPECT_FALSE(IpNetwork::parse("172.16.0.0/12").contains(ip::make_address("172.32.0.0")));
  // These are, in order, a prefix too long for IPv4, no address at all, a slash with nothing after
  // it, and a prefix that is not digits.
  for (const auto* bad : {"10.0.0.0/33", "nonsense", "10.0.0.0/", "10.0.0.0/x"}) {
    EXPECT_THROW(IpNetwork::parse(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace kestrilo::online
