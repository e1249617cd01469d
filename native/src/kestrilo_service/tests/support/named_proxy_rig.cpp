/*
 * Builds a NetworkRig with a service member "s", a client "c" and a proxy host "p", all on the hub
 * bridge and all asking the resolver on s's address. The constructor does every step in order. It
 * makes certificates, wires the namespaces, starts a silent UDP sink, dnsmasq, the service and the
 * microsocks servers. It then blocks until the service and each proxy accept connections from "c".
 * live() and dead() then build proxy URLs whose names that resolver answers or never answers.
 */
#include "support/named_proxy_rig.hpp"

#include <filesystem>
#include <stdexcept>

namespace kestrilo::testing_support {
namespace {

// Proxy k listens on 1080 + k, so three proxies use 1080, 1081 and 1082.
constexpr int kFirstProxyPort = 1080;
constexpr int kSilentResolverPort = 5300;

}  // namespace

std::string NamedProxyRig::unavailable(const std::string& service_binary) {
  // These programs cover every command the constructor and NetworkRig run.
  return rig_unavailable({"ip", "dnsmasq", "microsocks", "openssl", "python3"}, service_binary);
}

NamedProxyRig::NamedProxyRig(const std::string& prefix, const std::string& service_binary,
                             int proxies)
    : rig_(prefix), proxies_(proxies) {
  // dir_ is declared before rig_, so the folder is made first and removed only after the rig has
  // stopped its servers.
  const std::string d = dir_.path().string();
  const std::string svc = rig_.ip(2), proxy = exit_address();
  const auto certs = make_test_certificates(d, {"svc.test", "*.svc.test"});
  rig_.add_hub();
  // Hosts: s is .2, c is .1, p is .11, which is what exit_address() returns. Every member's
  // resolver is svc, where dnsmasq listens.
  rig_.add_member("s", 2, svc);
  rig_.add_member("c", 1, svc);
  rig_.add_member("p", 11, svc);
  // Only the client namespace trusts the test CA.
  rig_.trust("c", certs.ca);

  // Questions for dead.test go on to a socket that reads them and never answers.
  rig_.start("s", {"python3", "-c",
                   "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                   "s.bind((sys.argv[1],int(sys.argv[2])))\nwhile True: s.recv(4096)\n",
                   svc, std::to_string(kSilentResolverPort)});
  // --address answers a domain and every name under it with a fixed address. --cache-size=0 sends
  // every dead.test question on to the silent socket rather than serving a cached result.
  rig_.start("s",
             {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
              "--listen-address=" + svc, "--cache-size=0", "--dns-forward-max=10000",
              "--address=/svc.test/" + svc, "--address=/live.test/" + proxy,
              "--server=/dead.test/" + svc + "#" + std::to_string(kSilentResolverPort),
              "--pid-file=" + d + "/dnsmasq.pid", "--user=root"});
  // The data folder must exist before the service starts.
  std::filesystem::create_directories(d + "/data");
  rig_.start("s", {service_binary, "--listen", svc, "--port", "443", "--tls-cert",
                   certs.certificate, "--tls-key", certs.key, "--data-dir", d + "/data"});
  // All proxies share one address and differ only by port.
  for (int k = 0; k < proxies_; ++k) {
    rig_.start("p", {"microsocks", "-i", proxy, "-p", std::to_string(kFirstProxyPort + k)});
  }
  // Waiting from "c" shows the service is reachable across the bridge, not just listening.
  if (!rig_.wait_for("c", svc, 443)) throw std::runtime_error("the service did not come up");
  for (int k = 0; k < proxies_; ++k) {
    if (!rig_.wait_for("c", proxy, kFirstProxyPort + k)) {
      throw std::runtime_error("a proxy did not come up");
    }
  }
}

std::string NamedProxyRig::live(int k) const {
  return std::string(k % 2 ? "socks5h://" : "socks5://") + "p" + std::to_string(k) +
         ".live.test:" + std::to_string(kFirstProxyPort + k % proxies_);
}

std::string NamedProxyRig::dead(int k) {
  // Every dead proxy uses port 1080, since its name never gets an answer.
  return "socks5://d" + std::to_string(k) + ".dead.test:" + std::to_string(kFirstProxyPort);
}

}  // namespace kestrilo::testing_support
