#include "kestrilo/shell/bridge_protocol.hpp"

#include "kestrilo/formats/json_text.hpp"

namespace kestrilo::shell {
namespace {

// Takes note of the members of the outermost object of a page message that name a call, and
// of nothing deeper, however deep: the reading keeps its own stack, not the thread's.
class CallIdFinder final : public Json::json_sax_t {
 public:
  std::optional<std::uint64_t> id() const {
    return kind_is_invoke_ ? id_ : std::optional<std::uint64_t>();
  }

  bool key(string_t& name) override {
    if (depth_ == 1) key_ = name;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (at_top("id")) id_ = value;
    return true;
  }
  bool string(string_t& value) override {
    if (at_top("kind")) kind_is_invoke_ = value == "invoke";
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  // The text reads no further; what came before it counts.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool at_top(std::string_view name) const { return depth_ == 1 && key_ == name; }
  // A member of the outermost object that is not a call's id or kind: an earlier one of that
  // name no longer counts (the last of a repeated name is the one read).
  bool other() {
    if (at_top("id")) id_.reset();
    if (at_top("kind")) kind_is_invoke_ = false;
    return true;
  }
  bool open() {
    if (depth_ != 0) other();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;
  std::optional<std::uint64_t> id_;
  bool kind_is_invoke_ = false;
};

}  // namespace

std::optional<std::uint64_t> call_id_of(std::string_view raw) {
  CallIdFinder finder;
  Json::sax_parse(raw, &finder, Json::input_format_t::json, /*strict=*/false);
  return finder.id();
}

Result<InvokeMessage> parse_invoke_message(std::string_view raw) {
  // JSON.stringify writes a string that holds half a surrogate pair as its \u escape: such a
  // call is read, the half as U+FFFD.
  const formats::JsonReadOptions options{.max_depth = formats::kJsonMaxDepth,
                                         .lone_surrogates = formats::LoneSurrogates::kReplace};
  Json message;
  try {
    message = formats::parse_json_text(raw, options);
  } catch (const formats::JsonTextError& e) {
    return Error::invalid_argument("page message is " + std::string(e.what()));
  }
  if (!message.is_object()) return Error::invalid_argument("page message is not a JSON object");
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
