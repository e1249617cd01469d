// Command tables: every command reads its declared arguments in order, the first that cannot be
// read rejects the call with the reader's text, and what a handler returns is its answer.
#include "kestrilo/shell/commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "kestrilo/shell/builder.hpp"
#include "kestrilo/shell/headless.hpp"
#include "kestrilo/shell/plugin.hpp"

namespace kestrilo::shell {
namespace {

// answered tells whether the sink was reached at all, so an unknown command can be shown to send
// no answer.
struct Answer {
  bool answered = false;
  bool ok = false;
  Json value;
};

// A call of `name` with `args`, whose answer lands in `answer`. The arguments go through their
// text as the bridge's do (a non-negative number is read back unsigned). No application is
// behind the call: the commands here do not reach one.
CommandRequest call(const std::string& name, const Json& args, Answer& answer) {
  // The Answer must be declared before the request: the sink writes into it, and the responder's
  // state sends a failure when it is destroyed unanswered.
  CommandRequest request{.name = name,
                         .args = Json::parse(args.dump()),
                         .body_is_json = true,
                         .window = "main",
                         .origin = std::string(kLocalOrigin),
                         .responder = Responder([&answer](bool ok, Json value) {
                           answer = {true, ok, std::move(value)};
                         }),
                         .app = AppHandle(nullptr)};
  // body_is_json follows the real arguments, so an array body gives the "not a JSON object"
  // rejection.
  request.body_is_json = request.args.is_object();
  return request;
}

Answer run(const CommandTable& table, const std::string& name, const Json& args) {
  Answer answer;
  CommandRequest request = call(name, args, answer);
  // dispatch returns false only for a name the table does not hold, so a known command is expected
  // here.
  EXPECT_TRUE(table.dispatch(name, request)) << name;
  return answer;
}

// One command of every built-in kind; it answers the values it got.
CommandTable every_kind(int& calls) {
  using namespace arg;
  CommandTable table;
  // Handler parameters follow the order of the readers in with(...). Flag and Integer carry
  // defaults (true and 7), and OptionalText and Channel give an empty optional when the key is
  // absent.
  table.add(
      "all",
      with(Text{"text"}, OptionalText{"maybe"}, TextList{"list"}, Flag{"flag", true},
           Unsigned{"count"}, Channel{"channel"}, Integer{"code", 7}, Bytes{"bytes"}, Any{"any"}),
      [&calls](CommandRequest&, std::string text, std::optional<std::string> maybe,
               std::vector<std::string> list, bool flag, std::uint64_t count,
               std::optional<std::uint64_t> channel, int code, std::string bytes, Json any) {
        // The counter lets the rejection cases prove that the handler never ran.
        ++calls;
        return Json{{"text", text},   {"maybe", maybe ? Json(*maybe) : Json()},
                    {"list", list},   {"flag", flag},
                    {"count", count}, {"channel", channel ? Json(*channel) : Json()},
                    {"code", code},   {"bytes", bytes},
                    {"any", any}};
      });
  return table;
}

struct ReadCase {
  std::string name;
  Json args;
  // The expected text follows "invalid argument ", in the form "`key` of command `name`: reader
  // text".
  std::string rejection;  // empty: the handler runs
};

std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.name; }

class ArgumentOrder : public testing::TestWithParam<ReadCase> {};

TEST_P(ArgumentOrder, TheFirstUnreadableArgumentRejectsTheCallAndTheHandlerDoesNotRun) {
  const auto& c = GetParam();
  int calls = 0;
  const CommandTable table = every_kind(calls);
  const Answer answer = run(table, "all", c.args);
  ASSERT_TRUE(answer.answered);
  if (c.rejection.empty()) {
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(calls, 1);
  } else {
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "invalid argument " + c.rejection);
    EXPECT_EQ(calls, 0);
  }
}

// Only the arguments without a fallback are set. The bytes 0 and 255 become the two-byte string
// "\x00\xff".
Json good() { return {{"text", "t"}, {"list", {"a"}}, {"count", 3}, {"bytes", {0, 255}}}; }
Json good_with(const std::string& key, Json value) {
  Json args = good();
  // A discarded value cannot be a real argument, so it marks the key to remove.
  if (value.is_discarded()) {
    args.erase(key);
  } else {
    args[key] = std::move(value);
  }
  return args;
}
const Json kMissing = Json(Json::value_t::discarded);

INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentOrder,
    testing::Values(ReadCase{"all_good", good(), ""},
                    ReadCase{"body_not_object", Json::array({1}),
                             "`text` of command `all`: the arguments are not a JSON object"},
                    ReadCase{"first_of_two_bad",
                             {{"list", 1}, {"count", -1}},
                             "`text` of command `all`: missing required key"},
                    ReadCase{"maybe_number", good_with("maybe", 1),
                             "`maybe` of command `all`: expected a string or null, found a number"},
                    ReadCase{"list_element", good_with("list", {"a", true}),
                             "`list` of command `all`: element 1 is a boolean, expected a string"},
                    ReadCase{"flag_text", good_with("flag", "yes"),
                             "`flag` of command `all`: expected a boolean, found a string"},
                    ReadCase{"count_missing", good_with("count", kMissing),
                             "`count` of command `all`: expected a non-negative integer"},
                    ReadCase{"count_negative", good_with("count", -2),
                             "`count` of command `all`: expected a non-negative integer"},
                    ReadCase{"channel_text", good_with("channel", "c"),
                             "`channel` of command `all`: expected a channel"},
                    ReadCase{"code_null", good_with("code", nullptr),
                             "`code` of command `all`: expected an integer"},
                    ReadCase{"bytes_too_big", good_with("bytes", {1, 256}),
                             "`bytes` of command `all`: expected an array of bytes"},
                    ReadCase{"bytes_missing", good_with("bytes", kMissing),
                             "`bytes` of command `all`: expected an array of bytes"}),
    [](const auto& info) { return info.param.name; });

TEST(CommandTable, HandsTheTypedValuesAndTheFallbacksToTheHandler) {
  int calls = 0;
  const CommandTable table = every_kind(calls);
  Json args = good();
  // channel is read as an unsigned number and handed over as a filled optional; "maybe" is absent
  // and answers null.
  args["channel"] = 9;
  args["any"] = {{"k", 1}};
  const Answer answer = run(table, "all", args);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, (Json{{"text", "t"},
                                {"maybe", nullptr},
                                {"list", {"a"}},
                                {"flag", true},
                                {"count", 3},
                                {"channel", 9},
                                {"code", 7},
                                {"bytes", std::string("\x00\xff", 2)},
                                {"any", {{"k", 1}}}}));
}

TEST(CommandTable, AnswersWhatTheHandlerReturns) {
  CommandTable table;
  // A plain value is resolved as it is; Result<void> answers null.
  table.add("value", [](CommandRequest&) { return 42; });
  table.add("done", [](CommandRequest&) { return Result<void>(); });
  table.add("text", [](CommandRequest&) { return Result<std::string>("yes"); });
  // An Error carrying a code fails the call with "(os error 13)" added to its text.
  table.add("os_failure", [](CommandRequest&) -> Result<std::string> {
    return Error{"cannot open x", 13};
  });
  // The handler returns nothing and answers through its own copy of the responder, which shares
  // the call's single answer.
  table.add("later", [](CommandRequest& request) {
    Responder responder = request.responder;  // answered by whoever holds it, later
    responder.resolve("later");
  });
  EXPECT_EQ(run(table, "value", Json::object()).value, 42);
  const Answer done = run(table, "done", Json::object());
  EXPECT_TRUE(done.ok);
  EXPECT_TRUE(done.value.is_null());
  EXPECT_EQ(run(table, "text", Json::object()).value, "yes");
  const Answer failure = run(table, "os_failure", Json::object());
  EXPECT_FALSE(failure.ok);
  EXPECT_EQ(failure.value, "cannot open x (os error 13)");
  EXPECT_EQ(run(table, "later", Json::object()).value, "later");
}

TEST(CommandTable, NamesEachCommandOnceAndKnowsNoOther) {
  CommandTable table;
  table.add("a", [](CommandRequest&) { return 1; });
  // A duplicate name throws, and the first handler stays in the table.
  EXPECT_THROW(table.add("a", [](CommandRequest&) { return 2; }), std::invalid_argument);
  EXPECT_EQ(table.names(), std::vector<std::string>{"a"});
  EXPECT_EQ(run(table, "a", Json::object()).value, 1);  // the first declaration stays
  Answer answer;
  CommandRequest request = call("b", Json::object(), answer);
  // Lookup is exact and case-sensitive; an unknown name sends no answer before the request goes
  // out of scope.
  EXPECT_FALSE(table.dispatch("b", request));
  EXPECT_FALSE(table.dispatch("A", request));
  EXPECT_FALSE(answer.answered);
}

// A plugin that declares a command twice.
class Twice final : public Plugin {
 public:
  std::string_view name() const override { return "twice"; }
  CommandTable commands() override {
    CommandTable table;
    table.add("same", [](CommandRequest&) { return 1; });
    table.add("same", [](CommandRequest&) { return 2; });
    return table;
  }
};

// build reports the plugin's duplicate command as an error result that names both the plugin and
// the command.
TEST(CommandTable, APluginThatNamesACommandTwiceIsNotBuilt) {
  Builder builder;
  builder.backend(std::make_unique<HeadlessBackend>()).arguments({"/bin/true"});
  builder.plugin(std::make_unique<Twice>());
  auto app = builder.build(Context{});
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().message, "plugin twice: command same declared twice");
}

}  // namespace
}  // namespace kestrilo::shell
