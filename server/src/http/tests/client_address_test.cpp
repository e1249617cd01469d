// The client address behind trusted hops: forwarded header forms and several header lines.
#include <gtest/gtest.h>

#include "http/client_address.hpp"
#include "network/ip_network.hpp"

namespace kestrilo::online {
namespace {

namespace ip = boost::asio::ip;

TEST(ClientAddress, ForwardedHeaderFormsAndMultipleLines) {
  const ClientAddressResolver resolver(
      {IpNetwork::parse("127.0.0.0/8"), IpNetwork::parse("10.0.0.0/8")}, "X-Forwarded-For");
  HttpRequest request;
  request.insert("X-Forwarded-For", "198.51.100.1");
  request.insert("X-Forwarded-For", "[2001:db8::1]:443, 10.0.0.2:8080");
  EXPECT_EQ(resolver.resolve(request, ip::make_address("127.0.0.1")).to_string(), "2001:db8::1");
  // From an untrusted peer nothing is believed.
  EXPECT_EQ(resolver.resolve(request, ip::make_address("203.0.113.9")).to_string(), "203.0.113.9");
  HttpRequest none;
  EXPECT_EQ(resolver.resolve(none, ip::make_address("::ffff:127.0.0.1")).to_string(), "127.0.0.1");
}

}  // namespace
}  // namespace kestrilo::online
