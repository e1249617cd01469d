/*
 * Builds a name-to-handler table of the application's commands and routes each request to the
 * handler whose name matches. The two installer handlers build AppFolders from the app's path on
 * every call. The deep-link handler drains the pending link. The asynchronous commands declare
 * their argument names and kinds through with(...), and the lambda receives them in that order
 * after the request.
 */
#include "dispatcher.hpp"

#include "app_folders.hpp"
#include "deep_link.hpp"
#include "host_bridge.hpp"
#include "kestrilo/check_commands/check_commands.hpp"
#include "kestrilo/host_registration/native_host_installer.hpp"
#include "kestrilo/shell/commands.hpp"

namespace kestrilo {
namespace {

using shell::CommandRequest;
using shell::with;
using shell::arg::OptionalText;
using shell::arg::Text;
using shell::arg::TextList;

shell::CommandTable application_commands() {
  shell::CommandTable table;
  table.add("install_native_host", [](CommandRequest& request) {
    return install_native_host(AppFolders(request.app.path()));
  });
  table.add("install_firefox_native_host", [](CommandRequest& request) {
    return install_firefox_native_host(AppFolders(request.app.path()));
  });
  table.add("consume_pending_deep_link", [](CommandRequest& request) {
    auto link = consume_pending_deep_link(request.app.state<DeepLinkState>());
    // The stored link is handed out once: a second call, or a call with nothing pending, answers
    // the default shell::Json.
    return link ? shell::Json(*link) : shell::Json();
  });
  // Reads its arguments and runs the check on a thread of its own.
  table.add(check_proxies_native_command());
  table.add("run_kestrilo_async", with(TextList{"proxies"}, Text{"protocol"}, Text{"token"}),
            [](CommandRequest& request, std::vector<std::string> proxies, std::string protocol,
               std::string token) {
              return run_kestrilo_async(request.app, std::move(proxies), std::move(protocol),
                                        std::move(token));
            });
  // Only proxies and protocol are plain Text here; token and apiBaseUrl arrive as std::optional,
  // so either may be absent.
  table.add("check_proxies_native_async",
            with(TextList{"proxies"}, Text{"protocol"}, OptionalText{"token"},
                 OptionalText{"apiBaseUrl"}),
            [](CommandRequest& request, std::vector<std::string> proxies, std::string protocol,
               std::optional<std::string> token, std::optional<std::string> api_base_url) {
              return check_proxies_native_async(request.app, std::move(proxies),
                                                std::move(protocol), std::move(token),
                                                std::move(api_base_url));
            });
  return table;
}

}  // namespace

bool dispatch_command(CommandRequest& request) {
  // A function-local static: the table is built on the first dispatch, and the language ensures it
  // is built only once even if several threads dispatch at the same moment.
  static const shell::CommandTable table = application_commands();
  return table.dispatch(request.name, request);
}

}  // namespace kestrilo
