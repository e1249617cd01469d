/*
 * Implements the two proxy-check commands on top of check_proxies and proxy_list_to_json. The
 * async path moves its arguments into a blocking task of the app and returns null at once. That
 * task runs the check and emits one proxy-progress event, or none when the entries cannot be
 * turned into JSON. The direct command is one static shell::Command that reads four named
 * arguments and runs on its own thread. It resolves with the entries or rejects with the
 * conversion error's text.
 */
#include "kestrilo/check_commands/check_commands.hpp"

#include "kestrilo/checking/check_service.hpp"

#include <exception>
#include <utility>

namespace kestrilo {

std::string api_base_or_default(const std::optional<std::string>& api_base_url) {
  return api_base_url ? *api_base_url : std::string(DEFAULT_API_BASE_URL);
}

shell::Json check_proxies_native_async(const shell::AppHandle& app,
                                       std::vector<std::string> proxies, std::string protocol,
                                       std::optional<std::string> token,
                                       std::optional<std::string> api_base_url) {
  // The lambda owns moved copies of every argument and its own copy of the handle, since the
  // caller's values are gone once this returns; the default base is resolved here, before the task
  // starts.
  app.spawn_blocking([app, proxies = std::move(proxies), protocol = std::move(protocol),
                      token = std::move(token),
                      api_base = api_base_or_default(api_base_url)]() mutable {
    native_check_task(app, std::move(proxies), std::move(protocol), std::move(token),
                      std::move(api_base));
  });
  // This null is the command's whole reply; results reach the page only through the event.
  return nullptr;
}

void native_check_task(const shell::AppHandle& app, std::vector<std::string> proxies,
                       std::string protocol, std::optional<std::string> token,
                       std::string api_base) {
  // check_proxies returns only when every entry is done, so the event carries the complete list.
  const std::vector<ProxyInfo> entries = check_proxies(proxies, api_base, token, protocol);
  shell::Json payload;
  try {
    // Building the payload is the only step guarded here; a throw drops the event rather than
    // letting the exception leave the task.
    payload = shell::Json::object({{"body", proxy_list_to_json(entries)}});
  } catch (const std::exception&) {
    return;  // nothing to deliver: the check ends without an event
  }
  // The event goes to every listener of every window; a refused emit is not retried.
  (void)app.emit(PROXY_PROGRESS_EVENT, std::move(payload));
}

const shell::Command& check_proxies_native_command() {
  using shell::arg::OptionalText;
  using shell::arg::Text;
  using shell::arg::TextList;
  // A function-local static is built once, on first use, so every call runs the same command
  // object.
  static const shell::Command command =
      shell::Command("check_proxies_native",
                     shell::with(TextList{"proxies"}, Text{"protocol"}, OptionalText{"token"},
                                 OptionalText{"apiBaseUrl"}),
                     [](shell::CommandRequest& request, const std::vector<std::string>& proxies,
                        const std::string& protocol, const std::optional<std::string>& token,
                        const std::optional<std::string>& api_base_url) {
                       // The check runs before the reply, so the caller's invoke stays open until
                       // all entries are done.
                       const std::vector<ProxyInfo> entries = check_proxies(
                           proxies, api_base_or_default(api_base_url), token, protocol);
                       try {
                         request.responder.resolve(proxy_list_to_json(entries));
                       } catch (const std::exception& error) {
                         // Only a failed conversion of the entries rejects; argument errors are
                         // rejected by the command's reader before this lambda runs.
                         request.responder.reject(error.what());
                       }
                     })
          .on_own_thread();
  return command;
}

void check_proxies_native(shell::CommandRequest request) {
  check_proxies_native_command().run(request);
}

}  // namespace kestrilo
