// Queries and whole checks through real proxy servers on loopback.
#include "kestrilo/checking/check_service.hpp"
#include "kestrilo/checking/ip_info.hpp"
#include "kestrilo/checking/proxy_parser.hpp"
#include "kestrilo/test_support/loopback_port.hpp"
#include "kestrilo/test_support/scoped_env.hpp"
#include "support/ip_test_server.hpp"
#include "support/printers.hpp"
#include "support/proxy_servers.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kestrilo {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Its ':' and '@' go unencoded into the socks5 line, and the query is still expected to succeed.
const Credentials kUser{"kestrel", "s3cret:with@signs"};
const Credentials kPlainUser{"kestrel", "plainpass"};
// A password as the proxies know it, and as a line writes it: the line is read by the URL
// rules, so "%25" stands for "%" and "%40" for "@", while "@", ":" and blanks may stand as
// they are.
const Credentials kEncodedUser{"kestrel", "a%41 b:c@d@"};
// Decoded once, "%25" gives "%" in front of "41" and "%40" gives "@", which yields "a%41 b:c@d@",
// the proxies' password. A second decoding would turn "%41" into "A" and fail.
const std::string kEncodedWritten = "a%2541 b:c@d%40";

class ProxyCheckTest : public IpTestServerSuite {
 protected:
  // Starts every server once for the whole suite, after the base suite's IP endpoint. The encoded
  // HTTPS proxy sits in front of its own squid with kEncodedUser and uses encoded_ca_file_, while
  // the plain one uses ca_file_.
  static void SetUpTestSuite() {
    IpTestServerSuite::SetUpTestSuite();
    socks_ = start_microsocks(std::nullopt);
    socks_auth_ = start_microsocks(kUser);
    tinyproxy_ = start_tinyproxy(std::nullopt);
    tinyproxy_auth_ = start_tinyproxy(kPlainUser);
    squid_ = start_squid(std::nullopt);
    squid_auth_ = start_squid(kPlainUser);
    ssh_ = start_ssh_dynamic_forward();
    https_proxy_ = start_stunnel_https_proxy(ca_file_);
    silent_ = start_silent_listener();
    socks_encoded_ = start_microsocks(kEncodedUser);
    squid_encoded_ = start_squid(kEncodedUser);
    https_encoded_ = start_stunnel_https_proxy(encoded_ca_file_, start_squid(kEncodedUser));
  }
  // Stops every proxy before the base suite tears down the IP endpoint they forward to.
  static void TearDownTestSuite() {
    for (auto* server :
         {&socks_, &socks_auth_, &tinyproxy_, &tinyproxy_auth_, &squid_, &squid_auth_, &ssh_,
          &https_proxy_, &silent_, &socks_encoded_, &squid_encoded_, &https_encoded_}) {
      server->reset();
    }
    IpTestServerSuite::TearDownTestSuite();
  }

  // The ten-second timeout and the suite's CA bundle, which the plain https proxy's certificate
  // needs in order to verify.
  static QueryOptions options() { return QueryOptions{.timeout = 10s, .ca_bundle = ca_file_}; }
  // Parses one line, expects it to be valid, and queries the suite's endpoint through it with
  // session id "42".
  static IpInfo through(const std::string& line) {
    const ProxyInfo proxy = parse_proxy_line(line);
    EXPECT_TRUE(proxy.valid) << line;
    return fetch_ip_info(std::nullopt, "42", base(), &proxy, options());
  }

  static inline std::unique_ptr<ProxyServer> socks_, socks_auth_, tinyproxy_, tinyproxy_auth_,
      squid_, squid_auth_, ssh_, https_proxy_, silent_, socks_encoded_, squid_encoded_,
      https_encoded_;
  static inline std::string ca_file_, encoded_ca_file_;
};

TEST_F(ProxyCheckTest, EveryKindOfProxyCarriesTheQuery) {
  const std::string user = kUser.user + ":" + kUser.password;
  const std::string plain = kPlainUser.user + ":" + kPlainUser.password;
  // Covers each scheme and each line form against each proxy kind: no credentials, URL
  // credentials, and host:port:user:password and host:port@user:password for tinyproxy.
  const std::vector<std::string> lines = {
      "socks5://" + socks_->address(),
      "socks5h://" + socks_->address(),
      "socks5://" + user + "@" + socks_auth_->address(),
      tinyproxy_->address(),
      "http://" + plain + "@" + tinyproxy_auth_->address(),
      tinyproxy_auth_->address() + ":" + plain,  // host:port:user:password
      tinyproxy_auth_->address() + "@" + plain,  // host:port@user:password
      squid_->address(),
      "http://" + plain + "@" + squid_auth_->address(),
      "socks4://" + ssh_->address(),
      "socks4a://" + ssh_->address(),
      "socks5h://" + ssh_->address(),
      "https://" + https_proxy_->address(),
  };
  for (const auto& line : lines) {
    const IpInfo answer = through(line);
    EXPECT_FALSE(answer.error) << line;
    EXPECT_EQ(answer.ip, "127.0.0.1") << line;
    EXPECT_EQ(answer.country, "Iceland") << line;
  }
}

// Every line form and scheme that carries credentials, through proxies that require them:
// the written password is decoded once, so the proxy receives exactly what it expects.
TEST_F(ProxyCheckTest, CredentialsAreDecodedOnceInEveryFormAndScheme) {
  // Builds the same six lines for any password: both colon forms, then http, https, socks5 and
  // socks5h URLs, each against a proxy that requires kEncodedUser.
  const auto lines_with = [](const std::string& password) {
    const std::string user = kEncodedUser.user + ":" + password;
    return std::vector<std::string>{
        squid_encoded_->address() + ":" + user,  // host:port:user:password
        squid_encoded_->address() + "@" + user,  // host:port@user:password
        "http://" + user + "@" + squid_encoded_->address(),
        "https://" + user + "@" + https_encoded_->address(),
        "socks5://" + user + "@" + socks_encoded_->address(),
        "socks5h://" + user + "@" + socks_encoded_->address(),
    };
  };
  // Trusts only the CA of the encoded HTTPS proxy.
  const QueryOptions trusting{.timeout = 10s, .ca_bundle = encoded_ca_file_};
  // The written form must pass everywhere, which proves that each form decodes exactly once.
  for (const auto& line : lines_with(kEncodedWritten)) {
    const ProxyInfo proxy = parse_proxy_line(line);
    ASSERT_TRUE(proxy.valid) << line;
    const IpInfo answer = fetch_ip_info(std::nullopt, "7", base(), &proxy, trusting);
    EXPECT_FALSE(answer.error) << line;
    EXPECT_EQ(answer.ip, "127.0.0.1") << line;
  }
  // The password written as the proxy knows it reads as "aA b:c@d@": refused everywhere.
  for (const auto& line : lines_with(kEncodedUser.password)) {
    // Each line must still parse, so the refusal comes from the proxy and not from the parser.
    const ProxyInfo proxy = parse_proxy_line(line);
    ASSERT_TRUE(proxy.valid) << line;
    EXPECT_TRUE(fetch_ip_info(std::nullopt, "7", base(), &proxy, trusting).error) << line;
  }
}

TEST_F(ProxyCheckTest, ProxiesThatFailGiveErrors) {
  const std::string wrong = kPlainUser.user + ":wrong";
  // Covers missing or wrong credentials, a listener that never answers, a refused port and an
  // unsupported scheme.
  const std::vector<std::string> lines = {
      "socks5://" + socks_auth_->address(),  // no credentials where they are required
      "socks5://" + kUser.user + ":wrong@" + socks_auth_->address(),
      tinyproxy_auth_->address(),
      "http://" + wrong + "@" + tinyproxy_auth_->address(),
      "http://" + wrong + "@" + squid_auth_->address(),
      "socks5://" + silent_->address(),  // accepts and never answers
      silent_->address(),
      "127.0.0.1:" + std::to_string(test::free_loopback_port()),  // refused
      "ftp://" + kPlainUser.user + ":x@" + tinyproxy_->address(),
  };
  // The two-second timeout bounds the silent listener's cases.
  for (const auto& line : lines) {
    const ProxyInfo proxy = parse_proxy_line(line);
    const IpInfo answer =
        fetch_ip_info(std::nullopt, "1", base(), &proxy, QueryOptions{.timeout = 2s});
    // A failure must carry no partial fields, only error.
    EXPECT_EQ(answer, IpInfo{.error = true}) << line;
  }
}

TEST_F(ProxyCheckTest, HttpsProxyCertificateMustVerify) {
  const ProxyInfo proxy = parse_proxy_line("https://" + https_proxy_->address());
  // The system's store does not know the test CA.
  EXPECT_TRUE(fetch_ip_info(std::nullopt, "1", base(), &proxy, QueryOptions{.timeout = 5s}).error);
  // The same proxy passes once the test CA is supplied, so the first failure was the certificate
  // alone.
  EXPECT_FALSE(fetch_ip_info(std::nullopt, "1", base(), &proxy, options()).error);
}

// With both spellings of no_proxy set to match everything, a dead proxy must still fail, which
// shows the query never went straight to the endpoint.
TEST_F(ProxyCheckTest, NoProxyVariablesCannotRouteAroundTheProxy) {
  const test::ScopedEnv lower("no_proxy", "*");
  const test::ScopedEnv upper("NO_PROXY", "*");
  const ProxyInfo dead =
      parse_proxy_line("127.0.0.1:" + std::to_string(test::free_loopback_port()));
  const IpInfo answer = fetch_ip_info(std::nullopt, "1", base(), &dead, options());
  EXPECT_TRUE(answer.error);
}

// The lines are an unparseable one, socks5, the same tinyproxy twice, a refused port, and socks4
// over ssh.
TEST_F(ProxyCheckTest, WholeCheckAttachesEveryResultToItsOwnEntry) {
  const std::vector<std::string> lines = {
      "not a proxy",
      "socks5://" + socks_->address(),
      tinyproxy_->address(),
      tinyproxy_->address(),
      "127.0.0.1:" + std::to_string(test::free_loopback_port()),
      "socks4://" + ssh_->address(),
  };
  // Entries line up with the input lines one to one, and the unparseable line gets no result.
  const auto entries = check_proxies(lines, base(), std::nullopt, "", options());
  ASSERT_EQ(entries.size(), lines.size());
  EXPECT_FALSE(entries[0].res.has_value());
  for (std::size_t i = 1; i < entries.size(); ++i) {
    ASSERT_TRUE(entries[i].res.has_value()) << i;
    const ProxyResult& res = *entries[i].res;
    EXPECT_EQ(res.sessionId, *entries[i].session_id);
    // proxyUrl is type_host:port, without credentials.
    EXPECT_EQ(res.proxyUrl, entries[i].type + "_" + entries[i].host + ":" + entries[i].port);
    const bool should_fail = i == 4;
    EXPECT_EQ(res.error, should_fail) << lines[i];
    // Every exit of these proxies is this machine, as is the direct query's.
    EXPECT_EQ(res.ipLeakingError, !should_fail) << lines[i];
  }
  // Duplicate lines still get separate session ids.
  EXPECT_NE(*entries[2].session_id, *entries[3].session_id);

  // "socks5" selects only the SOCKS5 entry.
  const auto socks_only = check_proxies(lines, base(), std::nullopt, "socks5", options());
  for (std::size_t i = 0; i < socks_only.size(); ++i) {
    EXPECT_EQ(socks_only[i].res.has_value(), i == 1) << i;
  }

  // A list long enough for several event loops: every answer still lands on its own entry.
  std::vector<std::string> many;
  const std::string refused = "127.0.0.1:" + std::to_string(test::free_loopback_port());
  // Bare host:port lines parse as http, so the "http" filter selects all 300 and only the even,
  // refused ones fail.
  for (int i = 0; i < 300; ++i) many.push_back(i % 2 ? tinyproxy_->address() : refused);
  const auto checked = check_proxies(many, base(), std::nullopt, "http", options());
  ASSERT_EQ(checked.size(), many.size());
  for (std::size_t i = 0; i < checked.size(); ++i) {
    ASSERT_TRUE(checked[i].res.has_value()) << i;
    EXPECT_EQ(checked[i].res->sessionId, *checked[i].session_id) << i;
    EXPECT_EQ(checked[i].res->error, i % 2 == 0) << i;
  }

  // A direct query that fails leaves the own address empty: nothing counts as a leak.
  const auto no_direct =
      check_proxies({tinyproxy_->address()}, base("status/500"), std::nullopt, "http", options());
  ASSERT_TRUE(no_direct[0].res.has_value());
  EXPECT_TRUE(no_direct[0].res->error);
  EXPECT_FALSE(no_direct[0].res->ipLeakingError);
}

}  // namespace
}  // namespace kestrilo
