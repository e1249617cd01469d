#include "support/ip_test_server.hpp"

namespace kestrilo::testing_support {

IpTestServer::IpTestServer()
    : process_({"python3", KESTRILO_IP_TEST_SERVER}, test::ChildOptions{.capture_output = true}),
      port_(std::stoi(process_.read_line())) {}

std::string IpTestServer::base(const std::string& mode) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + mode + "/api";
}

}  // namespace kestrilo::testing_support
