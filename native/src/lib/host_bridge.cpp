// Placeholder body until the companion host route lands.
#include "host_bridge.hpp"

namespace kestrilo {

shell::Result<void> run_kestrilo_async(shell::AppHandle, std::vector<std::string>, std::string,
                                       std::string, shell::Window) {
  return shell::Error::not_supported("run_kestrilo_async: not available yet");
}

}  // namespace kestrilo
