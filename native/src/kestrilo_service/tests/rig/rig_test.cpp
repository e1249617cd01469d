// The network rig: network namespaces joined by a bridge, each proxy on an address of its own,
// a dnsmasq resolver for the service's wildcard name and the real service over HTTPS with a
// test CA that only the client's namespace trusts. Needs root; nothing leaves the namespaces.
#include "support/test_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace kestrilo {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

void must(const std::vector<std::string>& argv) {
  ASSERT_EQ(run_command(argv), 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
}

std::string output_of(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& arg : argv) command += "'" + arg + "' ";
  std::array<char, 4096> buffer{};
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

// Namespaces and their /etc/netns folders, removed again however the test ends.
class Rig {
 public:
  explicit Rig(std::string prefix) : prefix_(std::move(prefix)) {
    subnet_ = "10.213." + std::to_string(getpid() % 250) + ".";
  }
  ~Rig() {
    processes_.clear();  // stop the servers before their namespaces go
    for (const auto& name : namespaces_) {
      run_command({"ip", "netns", "del", name});
      std::error_code ignored;
      fs::remove_all("/etc/netns/" + name, ignored);
    }
  }

  std::string ns(const std::string& role) const { return prefix_ + role; }
  std::string ip(int host) const { return subnet_ + std::to_string(host); }

  void add_hub() {
    add_namespace("h");
    must({"ip", "-n", ns("h"), "link", "add", "br0", "type", "bridge"});
    must({"ip", "-n", ns("h"), "link", "set", "br0", "up"});
  }

  // A namespace with one veth end inside it (eth0) and the other in the hub's bridge.
  void add_member(const std::string& role, int host, const std::string& resolver) {
    add_namespace(role);
    const std::string peer = "v" + role;
    must({"ip", "-n", ns(role), "link", "add", "eth0", "type", "veth", "peer", "name", peer,
          "netns", ns("h")});
    must({"ip", "-n", ns("h"), "link", "set", peer, "master", "br0", "up"});
    must({"ip", "-n", ns(role), "addr", "add", ip(host) + "/24", "dev", "eth0"});
    must({"ip", "-n", ns(role), "link", "set", "eth0", "up"});
    fs::create_directories("/etc/netns/" + ns(role));
    std::ofstream("/etc/netns/" + ns(role) + "/resolv.conf") << "nameserver " << resolver << "\n";
  }

  // The system's trust store plus `ca`, for this namespace only.
  void trust(const std::string& role, const std::string& ca) {
    const std::string ssl = "/etc/netns/" + ns(role) + "/ssl";
    must({"cp", "-a", "/etc/ssl", ssl});
    std::ifstream in(ca);
    std::ofstream(ssl + "/certs/ca-certificates.crt", std::ios::app) << in.rdbuf();
  }

  void start(const std::string& role, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns(role)});
    processes_.emplace_back(std::move(argv));
  }

  bool wait_for(const std::string& role, const std::string& address, int port) {
    for (int i = 0; i < 200; ++i) {
      if (run_command({"ip", "netns", "exec", ns(role), "python3", "-c",
                       "import socket,sys; socket.create_connection((sys.argv[1], "
                       "int(sys.argv[2])), 0.5)",
                       address, std::to_string(port)}) == 0) {
        return true;
      }
      usleep(50 * 1000);
    }
    return false;
  }

 private:
  void add_namespace(const std::string& role) {
    must({"ip", "netns", "add", ns(role)});
    namespaces_.push_back(ns(role));
    must({"ip", "-n", ns(role), "link", "set", "lo", "up"});
  }

  std::string prefix_;
  std::string subnet_;
  std::vector<std::string> namespaces_;
  std::vector<TestProcess> processes_;
};

class RigTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the network rig needs root (network namespaces)";
    for (const char* program : {"ip", "dnsmasq", "microsocks", "tinyproxy", "openssl"}) {
      if (!have_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    if (!have_program(KESTRILO_SERVICE_BINARY)) {
      GTEST_SKIP() << "the service is not built: " << KESTRILO_SERVICE_BINARY;
    }
  }
};

TEST_F(RigTest, ChecksThroughProxiesOnTheirOwnAddresses) {
  TempDir dir;
  const std::string d = dir.path();
  Rig rig("kr" + std::to_string(getpid() % 100000));
  const std::string svc = rig.ip(2), client = rig.ip(1), p1 = rig.ip(11), p2 = rig.ip(12);

  // Test CA and the service's certificate for the wildcard name.
  must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-days", "2", "-subj", "/CN=Kestrilo Rig CA", "-keyout", d + "/ca.key", "-out",
        d + "/ca.pem"});
  dir.file("ext.cnf", "basicConstraints=CA:FALSE\nsubjectAltName=DNS:svc.test,DNS:*.svc.test\n");
  must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
        "/CN=svc.test", "-keyout", d + "/svc.key", "-out", d + "/svc.csr"});
  must({"openssl", "x509", "-req", "-in", d + "/svc.csr", "-CA", d + "/ca.pem", "-CAkey",
        d + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf", "-out",
        d + "/svc.pem"});

  rig.add_hub();
  rig.add_member("s", 2, svc);
  rig.add_member("c", 1, svc);
  rig.add_member("p", 11, svc);
  rig.add_member("q", 12, svc);
  rig.trust("c", d + "/ca.pem");
  if (HasFatalFailure()) return;

  // Resolver: every name under svc.test (and other.test) is the service.
  rig.start(
      "s", {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
            "--listen-address=" + svc, "--address=/svc.test/" + svc, "--address=/other.test/" + svc,
            "--log-queries", "--log-facility=" + d + "/dns.log", "--pid-file=" + d + "/dnsmasq.pid",
            "--user=root"});
  fs::create_directories(d + "/data");
  rig.start("s", {KESTRILO_SERVICE_BINARY, "--listen", svc, "--port", "443", "--tls-cert",
                  d + "/svc.pem", "--tls-key", d + "/svc.key", "--data-dir", d + "/data"});
  rig.start("p", {"microsocks", "-i", p1, "-p", "1080"});
  const std::string tinyproxy_conf =
      dir.file("tinyproxy.conf", "Port 8888\nListen " + p2 + "\nTimeout 30\nAllow " + rig.ip(0) +
                                     "/24\nLogLevel Critical\n");
  rig.start("q", {"tinyproxy", "-d", "-c", tinyproxy_conf});
  // A proxy in the client's own namespace: its exit address is the client's.
  rig.start("c", {"microsocks", "-i", client, "-p", "1080"});
  ASSERT_TRUE(rig.wait_for("c", svc, 443));
  ASSERT_TRUE(rig.wait_for("c", p1, 1080));
  ASSERT_TRUE(rig.wait_for("c", p2, 8888));
  ASSERT_TRUE(rig.wait_for("c", client, 1080));

  const auto check = [&](const std::string& role, const std::string& base,
                         const std::vector<std::string>& lines) {
    std::vector<std::string> argv = {"ip", "netns", "exec", rig.ns(role), KESTRILO_RIG_CLIENT,
                                     base, ""};
    argv.insert(argv.end(), lines.begin(), lines.end());
    return nlohmann::json::parse(output_of(argv));
  };

  const std::vector<std::string> lines = {"socks5h://" + p1 + ":1080", p2 + ":8888",
                                          "socks5://" + client + ":1080"};
  const auto entries = check("c", "https://svc.test/api", lines);
  ASSERT_EQ(entries.size(), 3u) << entries.dump();
  const std::array<std::string, 3> exits = {p1, p2, client};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& res = entries[i].at("res");
    EXPECT_EQ(res.at("error"), false) << res.dump();
    EXPECT_EQ(res.value("ip", ""), exits[i]) << res.dump();
    EXPECT_EQ(res.at("ipLeakingError"), i == 2) << res.dump();
  }

  // Every query asked for a name of its own: its session id as the first label.
  std::stringstream log;
  log << std::ifstream(d + "/dns.log").rdbuf();
  for (const auto& entry : entries) {
    const std::string name = entry.at("session_id").get<std::string>() + ".svc.test";
    EXPECT_NE(log.str().find(name), std::string::npos) << name;
  }
  EXPECT_NE(log.str().find("direct"), std::string::npos);

  // A certificate that does not verify fails the query: a name the certificate does not
  // cover, and a namespace that does not trust the test CA.
  const auto wrong_name = check("c", "https://other.test/api", {"socks5h://" + p1 + ":1080"});
  EXPECT_EQ(wrong_name[0].at("res").at("error"), true) << wrong_name.dump();
  const auto untrusted = check("q", "https://svc.test/api", {"socks5h://" + p1 + ":1080"});
  EXPECT_EQ(untrusted[0].at("res").at("error"), true) << untrusted.dump();
}

}  // namespace
}  // namespace kestrilo
