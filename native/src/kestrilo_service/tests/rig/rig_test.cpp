// The network rig: network namespaces joined by a bridge, each proxy on an address of its own,
// a dnsmasq resolver for the service's wildcard name and the real service over HTTPS with a
// test CA that only the client's namespace trusts. Needs root; nothing leaves the namespaces.
#include "support/network_rig.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "kestrilo/test_support/child_process.hpp"
#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

class RigTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto why = rig_unavailable({"ip", "dnsmasq", "microsocks", "tinyproxy", "openssl"},
                                     KESTRILO_SERVICE_BINARY);
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(RigTest, ChecksThroughProxiesOnTheirOwnAddresses) {
  const test::TempFolder dir;
  const std::string d = dir.path().string();
  NetworkRig rig("kr" + std::to_string(getpid()));
  const std::string svc = rig.ip(2), client = rig.ip(1), p1 = rig.ip(11), p2 = rig.ip(12);

  const auto certs = make_test_certificates(d, {"svc.test", "*.svc.test"});
  rig.add_hub();
  rig.add_member("s", 2, svc);
  rig.add_member("c", 1, svc);
  rig.add_member("p", 11, svc);
  rig.add_member("q", 12, svc);
  rig.trust("c", certs.ca);

  // Resolver: every name under svc.test (and other.test) is the service.
  rig.start(
      "s", {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
            "--listen-address=" + svc, "--address=/svc.test/" + svc, "--address=/other.test/" + svc,
            "--log-queries", "--log-facility=" + d + "/dns.log", "--pid-file=" + d + "/dnsmasq.pid",
            "--user=root"});
  fs::create_directories(d + "/data");
  rig.start("s", {KESTRILO_SERVICE_BINARY, "--listen", svc, "--port", "443", "--tls-cert",
                  certs.certificate, "--tls-key", certs.key, "--data-dir", d + "/data"});
  rig.start("p", {"microsocks", "-i", p1, "-p", "1080"});
  const std::string tinyproxy_conf = d + "/tinyproxy.conf";
  test::write_file(tinyproxy_conf, "Port 8888\nListen " + p2 + "\nTimeout 30\nAllow " + rig.ip(0) +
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
    std::vector<std::string> argv = {KESTRILO_RIG_CLIENT, base, ""};
    argv.insert(argv.end(), lines.begin(), lines.end());
    return nlohmann::json::parse(test::command_output(rig.exec(role, argv)));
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
  // The name is checked the same whether the proxy resolves it or this machine does.
  const auto wrong_name = check("c", "https://other.test/api",
                                {"socks5h://" + p1 + ":1080", "socks5://" + client + ":1080"});
  EXPECT_EQ(wrong_name[0].at("res").at("error"), true) << wrong_name.dump();
  EXPECT_EQ(wrong_name[1].at("res").at("error"), true) << wrong_name.dump();
  const auto untrusted = check("q", "https://svc.test/api", {"socks5h://" + p1 + ":1080"});
  EXPECT_EQ(untrusted[0].at("res").at("error"), true) << untrusted.dump();
}

}  // namespace
}  // namespace kestrilo
