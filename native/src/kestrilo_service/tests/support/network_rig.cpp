/*
 * Implements the rig by running ip, openssl and cp. Each role gets a namespace named prefix +
 * role. Members join a bridge in the hub namespace "h" through veth pairs, so add_hub must run
 * before add_member. Per-namespace files under /etc/netns/<name> supply resolv.conf and the trust
 * store, and ip netns exec shows them in place of their /etc files. Servers run as ChildProcess
 * objects wrapped by exec(). The destructor stops them and then deletes the namespaces and their
 * /etc/netns folders.
 */
#include "network_rig.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kestrilo::testing_support {

namespace fs = std::filesystem;
using test::run_command;

namespace {

// Whether an executable of this name is on PATH (or the system folders) or at this path.
bool have_program(const std::string& name) {
  // A name containing a slash is taken as a path and checked for execute permission as given.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  // Without PATH the search falls back to /usr/bin:/bin. The sbin folders are appended either way,
  // so tools installed only there are found.
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    // Splits on ':'. For example "/a::/b" yields "/a", "" and "/b", and the empty entry is
    // skipped. With npos the substr takes the rest of the string.
    const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string rig_unavailable(const std::vector<std::string>& programs,
                            const std::string& service_binary) {
  // Root is checked first, so an unprivileged run reports that rather than a missing program.
  if (geteuid() != 0) return "the network rig needs root (network namespaces)";
  for (const auto& program : programs) {
    if (!have_program(program)) return program + " is not installed";
  }
  // The service binary goes through the same lookup, so a path is checked for execute permission.
  if (!have_program(service_binary)) return "the service is not built: " + service_binary;
  return {};
}

void run_or_throw(const std::vector<std::string>& argv) {
  if (run_command(argv) == 0) return;
  std::string command;
  // Joins the arguments with single spaces, so {"ip","netns","add","xy"} throws "failed: ip netns
  // add xy".
  for (const auto& arg : argv) command += (command.empty() ? "" : " ") + arg;
  throw std::runtime_error("failed: " + command);
}

TestCertificates make_test_certificates(const std::string& dir,
                                        const std::vector<std::string>& dns_names) {
  // File names are fixed inside dir, so a second call in the same folder overwrites the first set.
  TestCertificates out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string ca_key = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/ext.cnf";
  std::string names;
  // {"svc.test", "*.svc.test"} gives "DNS:svc.test,DNS:*.svc.test".
  for (const auto& name : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + name;
  // The extension file marks the server certificate as non-CA and carries the names clients match
  // against.
  std::ofstream(ext) << "basicConstraints=CA:FALSE\nsubjectAltName=" << names << "\n";
  // Self-signed CA on a P-256 key with no passphrase, valid for two days.
  run_or_throw({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-days", "2", "-subj", "/CN=Kestrilo Rig CA", "-keyout", ca_key, "-out",
                out.ca});
  run_or_throw({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-subj", "/CN=" + dns_names.at(0), "-keyout", out.key, "-out", csr});
  run_or_throw({"openssl", "x509", "-req", "-in", csr, "-CA", out.ca, "-CAkey", ca_key,
                "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", out.certificate});
  return out;
}

NetworkRig::NetworkRig(std::string prefix) : prefix_(std::move(prefix)) {
  // The third octet is pid % 250, so pid 12345 gives 10.213.95.x; the value is always below 250.
  subnet_ = "10.213." + std::to_string(getpid() % 250) + ".";
}

NetworkRig::~NetworkRig() {
  processes_.clear();  // the servers end before their namespaces go
  for (const auto& name : namespaces_) {
    // Results are ignored, so teardown goes on through every namespace even if one delete fails.
    run_command({"ip", "netns", "del", name});
    std::error_code ignored;
    fs::remove_all("/etc/netns/" + name, ignored);
  }
}

void NetworkRig::add_hub() {
  add_namespace("h");
  run_or_throw({"ip", "-n", ns("h"), "link", "add", "br0", "type", "bridge"});
  run_or_throw({"ip", "-n", ns("h"), "link", "set", "br0", "up"});
}

void NetworkRig::add_member(const std::string& role, int host, const std::string& resolver) {
  add_namespace(role);
  const std::string peer = "v" + role;
  // The veth pair is made inside the member, and the same command moves its peer end into the hub.
  run_or_throw({"ip", "-n", ns(role), "link", "add", "eth0", "type", "veth", "peer", "name", peer,
                "netns", ns("h")});
  run_or_throw({"ip", "-n", ns("h"), "link", "set", peer, "master", "br0", "up"});
  run_or_throw({"ip", "-n", ns(role), "addr", "add", ip(host) + "/24", "dev", "eth0"});
  run_or_throw({"ip", "-n", ns(role), "link", "set", "eth0", "up"});
  fs::create_directories("/etc/netns/" + ns(role));
  // ip netns exec bind-mounts this file over /etc/resolv.conf for commands run in that namespace.
  std::ofstream("/etc/netns/" + ns(role) + "/resolv.conf") << "nameserver " << resolver << "\n";
}

void NetworkRig::trust(const std::string& role, const std::string& ca) {
  const std::string ssl = "/etc/netns/" + ns(role) + "/ssl";
  // Copies the whole system /etc/ssl and then appends the CA to the copy's bundle; the system's
  // own store is left unchanged.
  run_or_throw({"cp", "-a", "/etc/ssl", ssl});
  std::ifstream in(ca);
  std::ofstream(ssl + "/certs/ca-certificates.crt", std::ios::app) << in.rdbuf();
}

std::vector<std::string> NetworkRig::exec(const std::string& role,
                                          std::vector<std::string> argv) const {
  // Only builds the command line; nothing runs here.
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns(role)});
  return argv;
}

void NetworkRig::start(const std::string& role, std::vector<std::string> argv) {
  // The ChildProcess stays in processes_ until the destructor clears it.
  processes_.emplace_back(exec(role, std::move(argv)));
}

bool NetworkRig::wait_for(const std::string& role, const std::string& address, int port) const {
  // Up to 200 tries, each a connect with a 0.5 s timeout followed by a 50 ms pause. A probe that
  // exits 0 means the port accepted.
  for (int i = 0; i < 200; ++i) {
    if (run_command(exec(role, {"python3", "-c",
                                "import socket,sys; socket.create_connection((sys.argv[1], "
                                "int(sys.argv[2])), 0.5)",
                                address, std::to_string(port)})) == 0) {
      return true;
    }
    usleep(50 * 1000);
  }
  return false;
}

void NetworkRig::add_namespace(const std::string& role) {
  run_or_throw({"ip", "netns", "add", ns(role)});
  // Recorded right after creation, so if a later step throws, the rig's destructor still deletes
  // this namespace.
  namespaces_.push_back(ns(role));
  run_or_throw({"ip", "-n", ns(role), "link", "set", "lo", "up"});
}

}  // namespace kestrilo::testing_support
