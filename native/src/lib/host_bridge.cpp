// The companion host route: the command starts the worker on a thread of its own and answers.
#include "host_bridge.hpp"

#include <iostream>
#include <system_error>
#include <thread>

#include "app_folders.hpp"
#include "kestrilo/check_commands/check_commands.hpp"
#include "kestrilo/companion_bridge/companion_host_worker.hpp"

namespace kestrilo {

shell::Result<void> run_kestrilo_async(shell::AppHandle handle, std::vector<std::string> proxies,
                                       std::string protocol, std::string token) {
  HostMessage message{std::move(protocol), std::move(proxies), std::move(token)};
  try {
    std::thread([handle = std::move(handle), message = std::move(message)]() mutable {
      const AppFolders folders(handle.path());
      const CompanionHostShell shell{
          [&folders] { return folders.resource_dir(); },
          [&handle](nlohmann::json payload) {
            (void)handle.emit(PROXY_PROGRESS_EVENT, std::move(payload));
          },
      };
      companion_host_worker(std::move(message), shell, std::cout, std::cerr);
    }).detach();
  } catch (const std::system_error& error) {
    // The command has no error answer of its own: the call still answers null.
    std::cerr << "[run_kestrilo_async] Failed to start the worker thread: " << error.what()
              << std::endl;
  }
  return {};
}

}  // namespace kestrilo
