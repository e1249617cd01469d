#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "network/ip_network.hpp"
#include "routing/request_context.hpp"

namespace kestrilo::online {

// Who sent a request. A TCP peer that is a trusted reverse-proxy hop reports the address it
// received the request from by appending it to the forwarding header (X-Forwarded-For by
// default); the header is read from its right end, hop by hop, for as long as the hop is
// trusted. The first untrusted address is the client. Entries a client wrote itself stand
// further left and are never believed; an entry that is no address stops the walk at the
// last trusted hop.
class ClientAddressResolver {
 public:
  ClientAddressResolver(std::vector<IpNetwork> trusted, std::string header);

  struct Resolved {
    boost::asio::ip::address client;
    // The forwarding header names further hops in front of the client: the request came
    // through a proxy that passed on who was behind it.
    bool forwarded_from_beyond = false;
  };

  Resolved resolve_chain(const HttpRequest& request, const boost::asio::ip::address& peer) const;
  boost::asio::ip::address resolve(const HttpRequest& request,
                                   const boost::asio::ip::address& peer) const {
    return resolve_chain(request, peer).client;
  }
  bool is_trusted(const boost::asio::ip::address& address) const;

 private:
  std::vector<IpNetwork> trusted_;
  std::string header_;
};

}  // namespace kestrilo::online
