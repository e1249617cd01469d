/*
 * Checks read_json_value on three groups of texts. Numbers beyond a double's range must read as
 * infinity of their sign while their neighbours keep their values. Texts that are not exactly one
 * JSON value must give nullopt even when they hold such a number, and ordinary texts must come
 * back as the reader gives them.
 */
#include "kestrilo/json_reading/json_reading.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kestrilo {
namespace {

using json = nlohmann::json;
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ReadJsonValue, NumbersBeyondADoubleReadAsInfinity) {
  struct Case {
    std::string text;
    json expected;
  };
  // "0.5e400" overflows because its whole part gives a lead of 0 and its exponent of 400 is above
  // zero. "1e-400" is out of range too, but its exponent of -400 plus a lead of 1 is not above
  // zero, so it is left to the reader and reads as 0.0.
  const Case cases[] = {
      {"1e400", kInf},
      {" -1E+999 ", -kInf},
      {"1" + std::string(400, '0'), kInf},
      {"0.5e400", kInf},
      {"1e99999999999999999999", kInf},
      {R"({"ip":"1.2.3.4","score":1e400})", {{"ip", "1.2.3.4"}, {"score", kInf}}},
      // Small numbers, and numbers in range beside big ones, keep their values.
      {"[1e400, 2, -3, -1e400, 1e-400, 0.5, 18446744073709551615]",
       {kInf, 2, -3, -kInf, 0.0, 0.5, 18446744073709551615ULL}},
      // Numbers inside strings are text.
      {R"(["1e400","x\"1e400",1e400])", {"1e400", "x\"1e400", kInf}},
      {R"({"b":[{"c":-1e400}],"a":true})", {{"a", true}, {"b", {{{"c", -kInf}}}}}},
      // A repeated name keeps its last value.
      {R"({"a":1e400,"a":2})", {{"a", 2}}},
      {R"({"a":1,"a":1e400})", {{"a", kInf}}},
  };
  for (const auto& c : cases) {
    const auto value = read_json_value(c.text);
    ASSERT_TRUE(value.has_value()) << c.text.substr(0, 60);
    EXPECT_EQ(*value, c.expected) << c.text.substr(0, 60);
  }
}

// Each text breaks the grammar outside the big number, so writing that number as zero must not
// make it acceptable. "01e400" fails is_json_number after its leading 0, so it is never replaced.
// "[\"\xff\",1e400]" has its number replaced but is still refused for its string.
TEST(ReadJsonValue, TextsThatAreNotOneJsonValueStayRefused) {
  const std::string cases[] = {
      "",
      "  ",
      "01e400",
      "+1e400",
      ".5e400",
      "1.e400",
      "1e400x",
      "[1e400",
      "1e400]",
      "1e400 1",
      "{\"a\":1e400,}",
      "[1e400,]",
      "[\"\xff\",1e400]",
      "[1e400 2]",
      "-",
      "1e400e5",
      "[--1e400]",
      "{1e400:1}",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(read_json_value(text).has_value()) << text;
  }
}

// The reader orders object keys by byte, so the dump puts "a" before "b".
TEST(ReadJsonValue, OrdinaryTextsAsTheReaderGivesThem) {
  EXPECT_EQ(read_json_value(R"( {"b":1,"a":[null,false]} )")->dump(),
            R"({"a":[null,false],"b":1})");
  EXPECT_EQ(read_json_value("\"\xC3\xA4\"")->get<std::string>(), "\xC3\xA4");
  EXPECT_FALSE(read_json_value("{} {}").has_value());
}

}  // namespace
}  // namespace kestrilo
