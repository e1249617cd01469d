#pragma once

#include <memory>

#include "config/service_config.hpp"
#include "log/json_log.hpp"

namespace kestrilo::online {

// The whole service, assembled from its configuration: the address databases, the routes of
// every module, the dispatcher and the server. Construction opens everything it needs and
// throws with a clear message when something is missing.
class ServiceApp {
 public:
  ServiceApp(ServiceConfig config, JsonLog& log);
  ~ServiceApp();

  // Binds, serves until SIGINT or SIGTERM, and returns the process's exit code.
  int run();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrilo::online
