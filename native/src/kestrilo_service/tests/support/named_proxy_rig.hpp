#pragma once

// A network rig whose proxies are known by name (root only): the real service over HTTPS under
// svc.test, a resolver that answers every name under live.test with the proxies' address and
// hands every name under dead.test to a server that never answers, SOCKS5 proxies (microsocks)
// on that address, and a client namespace ("c") that trusts the test CA and asks that
// resolver.

#include <string>
#include <vector>

#include "kestrilo/test_support/temp_folder.hpp"
#include "support/network_rig.hpp"

namespace kestrilo::testing_support {

class NamedProxyRig {
 public:
  // Why this rig cannot be built here (see rig_unavailable), empty when it can.
  static std::string unavailable(const std::string& service_binary);

  // `prefix` as for NetworkRig; `proxies` microsocks servers, each on a port of its own.
  NamedProxyRig(const std::string& prefix, const std::string& service_binary, int proxies);

  NetworkRig& rig() { return rig_; }
  // `argv` run inside the client's namespace.
  std::vector<std::string> client(std::vector<std::string> argv) const {
    return rig_.exec("c", std::move(argv));
  }
  static std::string api_base() { return "https://svc.test/api"; }
  // The address the service sees every proxied query come from.
  std::string exit_address() const { return rig_.ip(11); }
  // The k-th working proxy by a name of its own, "socks5h://" for odd k (the proxy resolves
  // the service's name) and "socks5://" for even k (the client does).
  std::string live(int k) const;
  // A proxy by a name that the resolver never answers.
  static std::string dead(int k);

 private:
  test::TempFolder dir_;
  NetworkRig rig_;
  int proxies_;
};

}  // namespace kestrilo::testing_support
