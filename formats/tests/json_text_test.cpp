#include "kestrilo/formats/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

namespace kestrilo::formats {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The parts one after the other.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text.append(part);
  return text;
}

std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonText, ValuesReadAsTheGrammarGivesThem) {
  struct Case {
    std::string text;
    json expected;
  };
  const Case cases[] = {
      {R"( {"b":1,"a":[null,false,true]} )", {{"a", {nullptr, false, true}}, {"b", 1}}},
      {"\t\r\n\"x\"\n", "x"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e4\u20AC\ud83d\ude00")", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"",
       "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"[]", json::array()},
      {"{ }", json::object()},
      {"[[],{},[{}]]", {json::array(), json::object(), {json::object()}}},
      // A repeated name keeps its last value.
      {R"({"a":1,"a":[2]})", {{"a", {2}}}},
      {R"({"a":{"b":1},"a":2})", {{"a", 2}}},
  };
  for (const auto& c : cases) {
    const auto value = read_json_text(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(*value, c.expected) << c.text;
  }
}

TEST(JsonText, NumbersKeepTheirKindAndNumbersBeyondADoubleReadAsInfinity) {
  struct Case {
    std::string text;
    json expected;
  };
  const Case cases[] = {
      {"0", 0U},
      {"-0", 0},
      {"-12", -12},
      {"18446744073709551615", 18446744073709551615ULL},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"18446744073709551616", 18446744073709551616.0},
      {"1.5", 1.5},
      {"-2.5E-3", -0.0025},
      {"1e2", 100.0},
      {"1e400", kInf},
      {" -1E+999 ", -kInf},
      {cat({"1", std::string(400, '0')}), kInf},
      {"0.5e400", kInf},
      {"1e99999999999999999999", kInf},
      {"1e-400", 0.0},
      {"-1e-99999999999999999999", -0.0},
      // A tiny number with a large exponent is still tiny, and an overflow elsewhere in the
      // text changes nothing about it.
      {cat({"0.", std::string(500, '0'), "1e100"}), 0.0},
      {cat({R"({"score":0.)", std::string(500, '0'), R"(1e100,"x":1e400})"}),
       {{"score", 0.0}, {"x", kInf}}},
      {cat({"0.", std::string(399, '0'), "1e400"}), 1.0},
      {R"({"ip":"1.2.3.4","score":1e400})", {{"ip", "1.2.3.4"}, {"score", kInf}}},
      {"[1e400, 2, -3, -1e400, 1e-400, 0.5, 18446744073709551615]",
       {kInf, 2U, -3, -kInf, 0.0, 0.5, 18446744073709551615ULL}},
      {R"(["1e400","x\"1e400",1e400])", {"1e400", "x\"1e400", kInf}},
  };
  for (const auto& c : cases) {
    const auto value = read_json_text(c.text);
    ASSERT_TRUE(value.has_value()) << c.text.substr(0, 60);
    EXPECT_EQ(*value, c.expected) << c.text.substr(0, 60);
    EXPECT_EQ(value->type(), c.expected.type()) << c.text.substr(0, 60);
    if (value->is_number_float()) {
      EXPECT_EQ(std::signbit(value->get<double>()), std::signbit(c.expected.get<double>()))
          << c.text.substr(0, 60);
    }
  }
}

TEST(JsonText, AnythingButOneValueIsRefusedAtItsByte) {
  struct Case {
    std::string text;
    std::size_t offset;
  };
  const Case cases[] = {
      {"", 0},
      {"  ", 2},
      // What follows a value, a NUL above all: readers that stop at one take the rest as
      // the end of the text.
      {"{\"ip\":\"1.1.1.1\"}\0 garbage"s, 16},
      {"{}\0"s, 2},
      {"{} {}", 3},
      {"1 2", 2},
      {"[1e400 2]", 7},
      // Only blank, tab, line feed and carriage return are whitespace; a byte-order mark is not.
      {"\xEF\xBB\xBF{}", 0},
      {"\f{}", 0},
      {"\v1", 0},
      {"{}\xC2\xA0", 2},
      // Numbers by the grammar.
      {"01", 1},
      {"+1", 0},
      {".5", 0},
      {"1.", 2},
      {"1.e5", 2},
      {"1e", 2},
      {"1e+", 3},
      {"-", 1},
      {"--1", 1},
      {"0x10", 1},
      {"1e400e5", 5},
      {"NaN", 0},
      {"Infinity", 0},
      // Structure.
      {"[1,]", 3},
      {"{\"a\":1,}", 7},
      {"[1", 2},
      {"{\"a\" 1}", 5},
      {"{1:1}", 1},
      {"{'a':1}", 1},
      {"[1}", 2},
      {"{\"a\":1]", 6},
      {"tru", 0},
      {"nulls", 4},
      // Strings.
      {"\"abc", 4},
      {"\"a\nb\"", 2},
      {"\"a\0b\""s, 2},
      {"\"\\x41\"", 1},
      {"\"\\u12g4\"", 1},
      {"\"\\u12\"", 1},
      {R"("a\ud800")", 2},
      {"\"\xFF\"", 1},
      {"\"\xC0\xAF\"", 1},          // overlong "/"
      {"\"\xE0\x80\xAF\"", 1},      // overlong "/"
      {"\"\xED\xA0\x80\"", 1},      // a surrogate written in UTF-8
      {"\"\xF4\x90\x80\x80\"", 1},  // past U+10FFFF
      {"\"\xE2\x82\"", 1},          // cut short
  };
  for (const auto& c : cases) {
    try {
      parse_json_text(c.text);
      ADD_FAILURE() << "read: " << c.text;
    } catch (const JsonTextError& error) {
      EXPECT_EQ(error.offset(), c.offset) << c.text << ": " << error.what();
      EXPECT_NE(std::string(error.what()).find("at byte " + std::to_string(c.offset)),
                std::string::npos)
          << error.what();
    }
    EXPECT_FALSE(read_json_text(c.text).has_value()) << c.text;
  }
}

TEST(JsonText, LoneSurrogateEscapesAreRefusedOrReplacedAsAsked) {
  struct Case {
    std::string text;
    std::string replaced;
  };
  const Case cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("a\uDBFFb")",
       "a\xEF\xBF\xBD"
       "b"},
      // A high half followed by another escape that is not a low half: the first is lone,
      // the second read as itself.
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  const JsonReadOptions replace{.lone_surrogates = LoneSurrogates::kReplace};
  for (const auto& c : cases) {
    EXPECT_FALSE(read_json_text(c.text).has_value()) << c.text;
    const auto value = read_json_text(c.text, replace);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(value->get<std::string>(), c.replaced) << c.text;
  }
  // Names of members too, and a whole pair is never lone.
  EXPECT_EQ(read_json_text(R"({"\ud800":1})", replace)->dump(), "{\"\xEF\xBF\xBD\":1}");
  EXPECT_EQ(read_json_text(R"("\ud83d\ude00")")->get<std::string>(), "\xF0\x9F\x98\x80");
}

TEST(JsonText, NestingIsBoundedByTheLimit) {
  EXPECT_TRUE(read_json_text(nested(kJsonMaxDepth)).has_value());
  EXPECT_TRUE(read_json_text(std::string(kJsonMaxDepth - 1, '[') + "{\"a\":1}" +
                             std::string(kJsonMaxDepth - 1, ']'))
                  .has_value());
  EXPECT_FALSE(read_json_text(nested(kJsonMaxDepth + 1)).has_value());
  EXPECT_FALSE(read_json_text(std::string(kJsonMaxDepth, '[') + "{\"a\":1}" +
                              std::string(kJsonMaxDepth, ']'))
                   .has_value());
  // Brackets inside strings are text.
  EXPECT_TRUE(read_json_text(cat({"[\"", std::string(kJsonMaxDepth + 1, '['), "\"]"})).has_value());
  // Siblings do not add up.
  std::string wide = "[";
  for (int i = 0; i < 100; ++i) {
    if (i != 0) wide += ',';
    wide += nested(kJsonMaxDepth - 1);
  }
  EXPECT_TRUE(read_json_text(wide + "]").has_value());
  // A limit of one's own.
  EXPECT_TRUE(read_json_text("[[1]]", {.max_depth = 2}).has_value());
  EXPECT_FALSE(read_json_text("[{\"a\":[]}]", {.max_depth = 2}).has_value());
  EXPECT_TRUE(read_json_text("1", {.max_depth = 0}).has_value());

  // A text nested a million levels is refused where it passes the limit, quickly, and
  // without a stack deep enough to hold it.
  try {
    parse_json_text(nested(1'000'000));
    ADD_FAILURE() << "read a million levels";
  } catch (const JsonTextError& error) {
    EXPECT_EQ(error.offset(), kJsonMaxDepth);
    EXPECT_NE(std::string(error.what()).find("nested deeper than 512 levels"), std::string::npos)
        << error.what();
  }
  const std::string objects = [] {
    std::string text;
    for (int i = 0; i < 1'000'000; ++i) text += "{\"a\":";
    return cat({text, "1", std::string(1'000'000, '}')});
  }();
  EXPECT_FALSE(read_json_text(objects).has_value());
}

TEST(JsonText, AValueReadWritesBackTheSameText) {
  const std::string text =
      R"({"a":[1,-2,3.5,"\u00e4\n",{"b":null}],"c":true,"d":18446744073709551615})";
  EXPECT_EQ(read_json_text(text)->dump(), R"({"a":[1,-2,3.5,"ä\n",{"b":null}],"c":true,)"
                                          R"("d":18446744073709551615})");
  std::string big = "[";
  for (int i = 0; i < 100'000; ++i) {
    if (i != 0) big += ',';
    big += std::to_string(i);
  }
  big += ']';
  const auto value = read_json_text(big);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->dump(), big);
}

}  // namespace
}  // namespace kestrilo::formats
