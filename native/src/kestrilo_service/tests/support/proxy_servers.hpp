#pragma once

// Real proxy servers for the engine's tests, each on a free loopback port, stopped when the
// object goes away. Every start throws std::runtime_error when the server does not come up.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrilo/test_support/child_process.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::testing_support {

struct Credentials {
  std::string user;
  std::string password;
};

class ProxyServer {
 public:
  virtual ~ProxyServer() = default;
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 protected:
  int port_ = 0;
  std::unique_ptr<test::TempFolder> dir_;
  std::vector<test::ChildProcess> processes_;  // end before their folder goes
};

// SOCKS5, with user-name and password authentication when credentials are given.
std::unique_ptr<ProxyServer> start_microsocks(const std::optional<Credentials>& credentials);
// HTTP proxy with CONNECT, with Basic authorisation when credentials are given.
std::unique_ptr<ProxyServer> start_tinyproxy(const std::optional<Credentials>& credentials);
std::unique_ptr<ProxyServer> start_squid(const std::optional<Credentials>& credentials);
// SOCKS4, SOCKS4a and SOCKS5 through ssh -D against a private sshd.
std::unique_ptr<ProxyServer> start_ssh_dynamic_forward();
// An https proxy: stunnel with a certificate for 127.0.0.1, in front of `inner` (tinyproxy
// without credentials when none is given). `ca_file` receives the test CA that signed it.
std::unique_ptr<ProxyServer> start_stunnel_https_proxy(
    std::string& ca_file, std::unique_ptr<ProxyServer> inner = nullptr);

// A server that accepts connections and never answers.
std::unique_ptr<ProxyServer> start_silent_listener();

}  // namespace kestrilo::testing_support
