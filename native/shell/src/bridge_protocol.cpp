#include "kestrilo/shell/bridge_protocol.hpp"

namespace kestrilo::shell {

Result<InvokeMessage> parse_invoke_message(std::string_view raw) {
  Json message = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object()) {
    return Error::invalid_argument("page message is not a JSON object");
  }
  auto kind = message.find("kind");
  if (kind == message.end() || *kind != "invoke") {
    return Error::invalid_argument("page message has no kind \"invoke\"");
  }
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned()) {
    return Error::invalid_argument("page message has no call id");
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    return Error::invalid_argument("page message names no command");
  }
  InvokeMessage out;
  out.id = id->get<std::uint64_t>();
  out.cmd = cmd->get<std::string>();
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    out.args = std::move(*args);
  }
  return out;
}

std::string reply_message(std::uint64_t id, bool ok, const Json& value) {
  Json reply = {{"kind", "reply"}, {"id", id}, {"ok", ok}};
  reply[ok ? "value" : "error"] = value;
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string event_message(std::string_view event, std::uint64_t listener, const Json& payload) {
  Json message = {{"kind", "event"},
                  {"event", std::string(event)},
                  {"listener", listener},
                  {"payload", payload}};
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool split_plugin_command(std::string_view cmd, PluginCommandName& out) {
  if (!cmd.starts_with(kPluginPrefix)) return false;
  std::string_view rest = cmd.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return false;
  out.plugin = rest.substr(0, bar);
  out.command = rest.substr(bar + 1);
  return true;
}

}  // namespace kestrilo::shell
