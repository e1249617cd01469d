// kestrilo-service: the online service of the desktop application (IP information, account
// API, remote configuration and update feed).
#include <cstdio>
#include <cstring>
#include <exception>

#include "app/service_app.hpp"
#include "config/service_config.hpp"
#include "log/json_log.hpp"

int main(int argc, char** argv) {
  // Help is answered before the configuration is loaded, so it works even alongside arguments that
  // would not parse.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kestrilo::online::usage_text().c_str(), stdout);
      return 0;
    }
  }
  kestrilo::online::JsonLog log;
  try {
    auto config = kestrilo::online::load_service_config(argc, argv);
    kestrilo::online::ServiceApp app(std::move(config), log);
    return app.run();
  } catch (const std::invalid_argument& e) {
    log.error("bad_configuration", {{"error", e.what()}});
    std::fputs(kestrilo::online::usage_text().c_str(), stderr);
    return 2;
  } catch (const std::exception& e) {
    log.error("start_failed", {{"error", e.what()}});
    return 1;
  }
}
