#include "dispatcher.hpp"

#include "app_folders.hpp"
#include "deep_link.hpp"
#include "host_bridge.hpp"
#include "kestrilo/check_commands/check_commands.hpp"
#include "kestrilo/host_registration/native_host_installer.hpp"

#include <type_traits>

namespace kestrilo {
namespace {

using shell::CommandRequest;

// Reads one argument; on failure answers the shell's invalid-argument rejection and says so.
template <class T>
bool take(CommandRequest& request, shell::Result<T> read, T& out) {
  if (!read) {
    shell::reject_invalid_argument(request, read.error());
    return false;
  }
  out = std::move(read).value();
  return true;
}

// Answers a command's outcome: its value (null for none), or its error's text.
template <class T>
void answer(CommandRequest& request, const shell::Result<T>& result) {
  if (!result) {
    request.responder.reject(result.error().text());
  } else if constexpr (std::is_void_v<T>) {
    request.responder.resolve(nullptr);
  } else {
    request.responder.resolve(*result);
  }
}

// The four check arguments in their order: proxies, protocol, token, apiBaseUrl.
struct CheckArguments {
  std::vector<std::string> proxies;
  std::string protocol;
  std::optional<std::string> token;
  std::optional<std::string> api_base_url;
};

bool read_check_arguments(CommandRequest& request, CheckArguments& args) {
  return take(request, shell::read_string_list(request, "proxies"), args.proxies) &&
         take(request, shell::read_string(request, "protocol"), args.protocol) &&
         take(request, shell::read_optional_string(request, "token"), args.token) &&
         take(request, shell::read_optional_string(request, "apiBaseUrl"), args.api_base_url);
}

}  // namespace

bool dispatch_command(CommandRequest& request) {
  const std::string& name = request.name;

  if (name == "install_native_host") {
    answer(request, install_native_host(AppFolders(request.app.path())));
    return true;
  }
  if (name == "install_firefox_native_host") {
    answer(request, install_firefox_native_host(AppFolders(request.app.path())));
    return true;
  }
  if (name == "consume_pending_deep_link") {
    auto link = consume_pending_deep_link(request.app.state<DeepLinkState>());
    request.responder.resolve(link ? shell::Json(*link) : shell::Json());
    return true;
  }
  if (name == "check_proxies_native") {
    // The whole request moves into the command's task, which reads the arguments itself.
    check_proxies_native(std::move(request));
    return true;
  }
  if (name == "run_kestrilo_async") {
    std::vector<std::string> proxies;
    std::string protocol, token;
    if (take(request, shell::read_string_list(request, "proxies"), proxies) &&
        take(request, shell::read_string(request, "protocol"), protocol) &&
        take(request, shell::read_string(request, "token"), token)) {
      answer(request, run_kestrilo_async(request.app, std::move(proxies), std::move(protocol),
                                         std::move(token)));
    }
    return true;
  }
  if (name == "check_proxies_native_async") {
    CheckArguments args;
    if (read_check_arguments(request, args)) {
      request.responder.resolve(
          check_proxies_native_async(request.app, std::move(args.proxies), std::move(args.protocol),
                                     std::move(args.token), std::move(args.api_base_url)));
    }
    return true;
  }
  return false;
}

}  // namespace kestrilo
