#pragma once
// The companion host route: run_kestrilo_async.

#include <string>
#include <vector>

#include "kestrilo/shell/app_handle.hpp"

namespace kestrilo {

// Starts one detached thread that runs the companion host and relays its answers as
// "proxy-progress" events to every listener of every window; answers at once.
shell::Result<void> run_kestrilo_async(shell::AppHandle handle, std::vector<std::string> proxies,
                                       std::string protocol, std::string token);

}  // namespace kestrilo
