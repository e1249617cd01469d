#pragma once

// The loopback IP-information endpoint that behaves well or badly on purpose
// (ip_test_server.py), for the tests of the engine's queries and of the check commands.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kestrilo/test_support/child_process.hpp"

namespace kestrilo::testing_support {

class IpTestServer {
 public:
  IpTestServer();  // throws std::runtime_error when the endpoint does not start
  int port() const { return port_; }
  // The API base whose IP query the endpoint answers in `mode` ("ok", "echo", "status/500",
  // ...: ip_test_server.py lists them).
  std::string base(const std::string& mode) const;

 private:
  test::ChildProcess process_;
  int port_ = 0;
};

// A test suite with one endpoint for all its tests.
class IpTestServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<IpTestServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  static std::string base(const std::string& mode = "ok") { return server_->base(mode); }

  static inline std::unique_ptr<IpTestServer> server_;
};

}  // namespace kestrilo::testing_support
