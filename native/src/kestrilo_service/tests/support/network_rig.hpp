#pragma once

// A network of its own for tests that need real addresses (root only): namespaces joined by a
// bridge in a hub namespace, each member with one address and a resolver of its choice, a
// trust store per namespace when asked for, and the servers started inside them. Everything is
// removed again when the rig goes away, however the test ends.

#include <string>
#include <vector>

#include "kestrilo/test_support/child_process.hpp"

namespace kestrilo::testing_support {

// Why a rig cannot be built on this machine: not root, one of `programs` missing, or the
// service binary not built. Empty when it can.
std::string rig_unavailable(const std::vector<std::string>& programs,
                            const std::string& service_binary);

// Runs a command to its end; throws std::runtime_error naming it when it fails.
void run_or_throw(const std::vector<std::string>& argv);

// A test CA and one certificate it issued for `dns_names` (wildcards allowed), made with
// openssl in `dir`: dir/ca.pem, dir/server.pem and dir/server.key.
struct TestCertificates {
  std::string ca;
  std::string certificate;
  std::string key;
};
TestCertificates make_test_certificates(const std::string& dir,
                                        const std::vector<std::string>& dns_names);

class NetworkRig {
 public:
  // `prefix` names the namespaces ("<prefix><role>"): two letters and the test's process id,
  // so that the rig suite can tell the leftovers of a killed run (tests/suites/60-rig.sh).
  explicit NetworkRig(std::string prefix);
  ~NetworkRig();
  NetworkRig(const NetworkRig&) = delete;
  NetworkRig& operator=(const NetworkRig&) = delete;

  std::string ns(const std::string& role) const { return prefix_ + role; }
  // The address of member `host` on the rig's /24.
  std::string ip(int host) const { return subnet_ + std::to_string(host); }

  // The hub namespace with its bridge; before any member.
  void add_hub();
  // A namespace with one veth end inside it (eth0, address ip(host)) and the other end in the
  // hub's bridge; its resolv.conf names `resolver`.
  void add_member(const std::string& role, int host, const std::string& resolver);
  // The system's trust store plus `ca`, for this namespace only (bind-mounted over /etc/ssl for
  // every command run through exec()).
  void trust(const std::string& role, const std::string& ca);

  // `argv` to be run inside the namespace of `role`.
  std::vector<std::string> exec(const std::string& role, std::vector<std::string> argv) const;
  // Starts a server inside the namespace; it runs until the rig goes away.
  void start(const std::string& role, std::vector<std::string> argv);
  // Waits until address:port accepts connections from inside the namespace of `role`.
  bool wait_for(const std::string& role, const std::string& address, int port) const;

 private:
  void add_namespace(const std::string& role);

  std::string prefix_;
  std::string subnet_;
  std::vector<std::string> namespaces_;
  std::vector<test::ChildProcess> processes_;
};

}  // namespace kestrilo::testing_support
