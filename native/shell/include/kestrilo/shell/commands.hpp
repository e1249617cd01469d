#pragma once
// Commands by declaration. Every command the page can call (the application's, the shell's own
// sets event, app, window, webview and path, and each plugin's) is one entry of a CommandTable:
// its name, its arguments (each a key and a kind, read in the declared order) and its handler,
// which gets the request and the typed values:
//
//   table.add("write_text_file", with(arg::Text{"path"}, arg::Flag{"append", false},
//                                     arg::Text{"contents"}),
//             [](CommandRequest& request, std::string path, bool append, std::string text) {
//               ...
//             });
//
// The first argument that cannot be read rejects the call with its reader's text (key, command
// and reason) and the handler does not run. A handler that returns nothing answers through
// request.responder itself, now or later (a dialog, a download); one that returns a Result is
// answered with its value (null for Result<void>) or its error's text; any other value is the
// answer.

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrilo/shell/command_request.hpp"

namespace kestrilo::shell {

// The kinds of argument: each reads `key` of the request's argument object as its Value.
namespace arg {

struct Text {  // a string
  using Value = std::string;
  std::string_view key;
  Result<Value> read(const CommandRequest& r) const { return read_string(r, key); }
};
struct OptionalText {  // a string, null or missing
  using Value = std::optional<std::string>;
  std::string_view key;
  Result<Value> read(const CommandRequest& r) const { return read_optional_string(r, key); }
};
struct TextList {  // an array of strings
  using Value = std::vector<std::string>;
  std::string_view key;
  Result<Value> read(const CommandRequest& r) const { return read_string_list(r, key); }
};
struct Flag {  // a boolean; null or missing is `fallback`
  using Value = bool;
  std::string_view key;
  bool fallback = false;
  Result<Value> read(const CommandRequest& r) const { return read_optional_bool(r, key, fallback); }
};
struct Unsigned {  // a non-negative integer
  using Value = std::uint64_t;
  std::string_view key;
  Result<Value> read(const CommandRequest& r) const { return read_unsigned(r, key); }
};
struct Channel {  // the page's channel number for progress events; null or missing is none
  using Value = std::optional<std::uint64_t>;
  std::string_view key;
  Result<Value> read(const CommandRequest& r) const { return read_channel(r, key); }
};
struct Integer {  // an integer; missing is `fallback`
  using Value = int;
  std::string_view key;
  int fallback = 0;
  Result<Value> read(const CommandRequest& r) const { return read_integer(r, key, fallback); }
};
struct Bytes {  // an array of numbers 0 to 255, as the bytes they are
  using Value = std::string;
  std::string_view key;
  Result<Value> read(const CommandRequest& r) const { return read_bytes(r, key); }
};
struct Any {  // any JSON value; missing is null
  using Value = Json;
  std::string_view key;
  Result<Value> read(const CommandRequest& r) const { return read_any(r, key); }
};

}  // namespace arg

// A kind of argument: arg::Text and the others, or a kind of a plugin's own (with a Value, a
// key and a read() built on invalid_argument()).
template <class K>
concept ArgumentKind = requires(const K kind, const CommandRequest& request) {
  typename K::Value;
  { kind.key } -> std::convertible_to<std::string_view>;
  { kind.read(request) } -> std::same_as<Result<typename K::Value>>;
};

// The arguments of a command, in the order they are read.
template <ArgumentKind... Kinds>
struct Arguments {
  std::tuple<Kinds...> kinds;
};
template <ArgumentKind... Kinds>
Arguments<Kinds...> with(Kinds... kinds) {
  return {std::tuple<Kinds...>(std::move(kinds)...)};
}

// Answers `result` to the page: its value (null for Result<void>) or its error's text.
template <class T>
void answer(CommandRequest& request, const Result<T>& result) {
  if (!result) {
    request.responder.reject(result.error().text());
  } else if constexpr (std::is_void_v<T>) {
    request.responder.resolve(nullptr);
  } else {
    request.responder.resolve(Json(*result));
  }
}

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// Calls the handler with the read values and answers what it returns.
template <class Handler, class... Values>
void call_and_answer(const Handler& handler, CommandRequest& request, Values&&... values) {
  using Returned = std::invoke_result_t<const Handler&, CommandRequest&, Values...>;
  if constexpr (std::is_void_v<Returned>) {
    handler(request, std::forward<Values>(values)...);
  } else if constexpr (is_result<Returned>::value) {
    answer(request, handler(request, std::forward<Values>(values)...));
  } else {
    request.responder.resolve(Json(handler(request, std::forward<Values>(values)...)));
  }
}

// Reads every argument in order, stopping at the first that cannot be read (rejected), then
// calls the handler.
template <class Handler, class... Kinds, std::size_t... I>
void read_then_call(const Handler& handler, const std::tuple<Kinds...>& kinds,
                    CommandRequest& request, std::index_sequence<I...>) {
  std::tuple<std::optional<typename Kinds::Value>...> values;
  const bool read = ([&] {
    auto value = std::get<I>(kinds).read(request);
    if (!value) {
      reject_invalid_argument(request, value.error());
      return false;
    }
    std::get<I>(values).emplace(std::move(value).value());
    return true;
  }() && ...);
  if (read) call_and_answer(handler, request, std::move(*std::get<I>(values))...);
}

}  // namespace detail

// One command: its name, its arguments and its handler.
class Command {
 public:
  template <class Handler>
  requires std::invocable<const Handler&, CommandRequest&> Command(std::string name,
                                                                   Handler handler)
      : Command(std::move(name), with(), std::move(handler)) {}

  template <class... Kinds, class Handler>
  Command(std::string name, Arguments<Kinds...> arguments, Handler handler)
      : name_(std::move(name)) {
    static_assert(std::is_invocable_v<const Handler&, CommandRequest&, typename Kinds::Value...>,
                  "the handler takes the request and one value per declared argument");
    invoke_ = [kinds = std::move(arguments.kinds),
               handler = std::move(handler)](CommandRequest& request) {
      detail::read_then_call(handler, kinds, request, std::index_sequence_for<Kinds...>());
    };
  }

  // The command reads its arguments and runs on a thread of its own (AppHandle::spawn_blocking):
  // for a command that blocks for long, so that neither the main loop nor a worker waits.
  Command& on_own_thread() {
    own_thread_ = true;
    return *this;
  }

  const std::string& name() const noexcept { return name_; }

  // Runs the command for `request`, where it is declared to run. The request moves into the
  // command's thread when it has one of its own.
  void run(CommandRequest& request) const;

 private:
  std::string name_;
  std::function<void(CommandRequest&)> invoke_;
  bool own_thread_ = false;
};

// The commands of one dispatcher, plugin or command set, by exact name.
class CommandTable {
 public:
  // Declares a command (as Command's constructors take it). A name declared twice throws
  // std::invalid_argument: a table names each command once.
  CommandTable& add(Command command);
  template <class... Parts>
  CommandTable& add(std::string name, Parts&&... parts) {
    return add(Command(std::move(name), std::forward<Parts>(parts)...));
  }

  const Command* find(std::string_view name) const;
  // Runs the command `name` for `request` (Command::run); false when the table has none.
  bool dispatch(std::string_view name, CommandRequest& request) const;
  std::vector<std::string> names() const;
  bool empty() const noexcept { return commands_.empty(); }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace kestrilo::shell
