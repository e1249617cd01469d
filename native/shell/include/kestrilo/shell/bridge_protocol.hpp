#pragma once
// The page message protocol between a window backend's page and the command bridge.
//
// Every message is one JSON text.
//
// Page -> native (the page posts the text; the backend hands it to
// BackendHost::on_page_message with the window label and the page's origin):
//
//   {"kind": "invoke", "id": 7, "cmd": "consume_pending_deep_link", "args": {}}
//
//   `id` is a non-negative integer chosen by the page, unique among its open calls.
//   `cmd` is an application command by name ("check_proxies_native_async") or a plugin
//   command as "plugin:<plugin>|<command>" ("plugin:dialog|save"). `args` is the argument
//   object; a missing `args` means {}.
//
// Native -> page (WindowBackend::deliver; the page's bridge script receives the text through
// `window.__KESTRILO__.__receive(message)`, where `message` is the parsed object):
//
//   {"kind": "reply", "id": 7, "ok": true,  "value": <any JSON>}    resolves the call
//   {"kind": "reply", "id": 7, "ok": false, "error": <any JSON>}    rejects it (usually a text)
//   {"kind": "event", "event": "proxy-progress", "listener": 3, "payload": <any JSON>}
//
// Events: the page keeps its handlers by a listener number of its own choosing and registers
// them with the event plugin; the native side delivers one event message per registered
// listener of the emitted event name, to the window that registered it. Listeners, like open
// calls, belong to the document: when the window shows a new one (a reload, a navigation) the
// native side forgets the old document's listeners and drops the replies to its calls, and the
// page hands an event only to a handler of that number and that event name.
//
//   plugin:event|listen   {"event": name, "listener": <integer>}  -> the listener number
//   plugin:event|unlisten {"event": name, "listener": <integer>}  -> null
//   plugin:event|emit     {"event": name, "payload"?: any}        -> null (to every listener)
//   plugin:event|emit_to  {"target": label, "event": name, "payload"?: any} -> null
//
// The plugin commands the page uses, with their argument objects and replies:
//
//   plugin:dialog|save  {"title"?: text, "defaultPath"?: text,
//                        "filters"?: [{"name": text, "extensions": [text, ...]}]}
//                       -> the chosen path (text) or null when cancelled
//   plugin:fs|write_text_file {"path": text, "contents": text, "append"?: bool} -> null
//   plugin:fs|write_file      {"path": text, "contents": [byte, ...], "append"?: bool} -> null
//                       (only the path chosen by the latest save dialog can be written)
//   plugin:opener|open_url {"url": text}  -> null ("mailto:", "tel:", "http://", "https://")
//   plugin:updater|check, |download_and_install -> see the updater plugin
//   plugin:process|restart {}  -> does not answer; the program starts again
//   plugin:deep-link|get_current {} -> [link] or null
//   plugin:webview|internal_toggle_devtools {} -> null
//
// The bridge script defines one global object, `window.__KESTRILO__`, with
// `invoke(cmd, args) -> Promise`, `listen(event, handler) -> Promise<unlisten function>` and the
// internal `__receive(message)`. Nothing else in the page touches it but the typed wrapper.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrilo/shell/result.hpp"

namespace kestrilo::shell {

using Json = nlohmann::json;

// The origin of the embedded page (a custom scheme: the web view cannot serve its own files
// under plain http).
inline constexpr std::string_view kLocalOrigin = "app://localhost";
inline constexpr std::string_view kLocalScheme = "app";
inline constexpr std::string_view kPluginPrefix = "plugin:";

struct InvokeMessage {
  std::uint64_t id = 0;
  std::string cmd;
  Json args = Json::object();
};

// Parses a page -> native message. Only "invoke" messages exist. The text is read by the strict
// rule of kestrilo/formats/json_text.hpp, nested at most 512 levels; an escaped half of a
// surrogate pair ("\ud800", as JSON.stringify writes it) reads as U+FFFD.
Result<InvokeMessage> parse_invoke_message(std::string_view raw);
// The id of the call that a page message which parse_invoke_message refused still names: the
// non-negative integer "id" of an outermost object whose "kind" is "invoke", as far as the text
// can be read (however deep it is nested), so that the call is answered with its rejection
// rather than left waiting. Nothing when the text names no call.
std::optional<std::uint64_t> call_id_of(std::string_view raw);

std::string reply_message(std::uint64_t id, bool ok, const Json& value);
std::string event_message(std::string_view event, std::uint64_t listener, const Json& payload);

// "plugin:<plugin>|<command>" split into its two names; nullopt-like empty plugin when the
// name is not a plugin command.
struct PluginCommandName {
  std::string_view plugin;
  std::string_view command;
};
bool split_plugin_command(std::string_view cmd, PluginCommandName& out);

}  // namespace kestrilo::shell
