#pragma once
// One call of a command, and the readers of its arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrilo/shell/app_handle.hpp"
#include "kestrilo/shell/bridge_protocol.hpp"
#include "kestrilo/shell/responder.hpp"
#include "kestrilo/shell/result.hpp"

namespace kestrilo::shell {

// One call of a command, as the bridge hands it to the dispatcher or a plugin.
struct CommandRequest {
  std::string name;            // "consume_pending_deep_link", "plugin:fs|write_text_file"
  Json args = Json::object();  // the argument object
  bool body_is_json = true;    // false: the page sent arguments that are not a JSON object
  std::string window;          // label of the calling window
  std::string origin;          // the calling page's origin
  Responder responder;
  AppHandle app;
};

// Argument readers (by exact key), the kinds of argument of commands.hpp. Each answers the
// value or the invalid-argument error that names the key, the command and the reason;
// reject_invalid_argument answers it to the page.
Result<std::string> read_string(const CommandRequest& request, std::string_view key);
Result<std::optional<std::string>> read_optional_string(const CommandRequest& request,
                                                        std::string_view key);
Result<std::vector<std::string>> read_string_list(const CommandRequest& request,
                                                  std::string_view key);
Result<bool> read_optional_bool(const CommandRequest& request, std::string_view key, bool fallback);
// A non-negative integer.
Result<std::uint64_t> read_unsigned(const CommandRequest& request, std::string_view key);
// A channel number of the page (a non-negative integer); null or missing is none.
Result<std::optional<std::uint64_t>> read_channel(const CommandRequest& request,
                                                  std::string_view key);
// An integer; missing is `fallback`.
Result<int> read_integer(const CommandRequest& request, std::string_view key, int fallback);
// An array of numbers 0 to 255, as the bytes they are.
Result<std::string> read_bytes(const CommandRequest& request, std::string_view key);
// Any value; missing is null.
Result<Json> read_any(const CommandRequest& request, std::string_view key);
// The invalid-argument error of `key`: "invalid argument `<key>` of command `<name>`: <reason>".
Error argument_error(const CommandRequest& request, std::string_view key, std::string_view reason);
void reject_invalid_argument(CommandRequest& request, const Error& error);
// "command <name> not found"
std::string command_not_found_text(std::string_view name);
// "<command>: not supported by this build"
std::string not_supported_text(std::string_view command);

}  // namespace kestrilo::shell
