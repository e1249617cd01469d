#pragma once
// The two commands that run a native proxy check for the page: one answers at once and hands
// the outcome over later as one "proxy-progress" event, the other answers with the outcome.

#include "kestrilo/build_settings/build_settings.hpp"
#include "kestrilo/shell/app.hpp"
#include "kestrilo/shell/commands.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo {

// The service's API base when the page names none.
inline constexpr std::string_view DEFAULT_API_BASE_URL = build_settings::api_base_url;

// The page's event for check results, emitted by the native check and by the companion host
// route alike.
inline constexpr std::string_view PROXY_PROGRESS_EVENT = "proxy-progress";

// The API base of a call: the one given (an empty text included), else the default.
std::string api_base_or_default(const std::optional<std::string>& api_base_url);

// Starts the check as a detached task of the async runtime and answers null at once; the task
// emits one "proxy-progress" event with {"body": [entries]} to every listener of every window
// when the check has ended. A check runs on a thread of its own, never on a worker of the
// pool, so that checks run side by side and no other task waits for one.
shell::Json check_proxies_native_async(const shell::AppHandle& app,
                                       std::vector<std::string> proxies, std::string protocol,
                                       std::optional<std::string> token,
                                       std::optional<std::string> api_base_url);

// The background task of check_proxies_native_async.
void native_check_task(const shell::AppHandle& app, std::vector<std::string> proxies,
                       std::string protocol, std::optional<std::string> token,
                       std::string api_base);

// The command check_proxies_native: reads its arguments (proxies, protocol, token, apiBaseUrl,
// in this order) on a thread of its own (as above), runs the check there and answers the call
// with the array of entries; an argument that cannot be read rejects the call with the
// reader's text.
const shell::Command& check_proxies_native_command();
// Runs check_proxies_native_command() for `request`.
void check_proxies_native(shell::CommandRequest request);

}  // namespace kestrilo
