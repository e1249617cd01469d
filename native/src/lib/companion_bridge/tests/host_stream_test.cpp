/*
 * Table-driven tests of the host stream's wire format. They cover the compact JSON request sent to
 * the companion host and the four-byte length header that frames each message. They also cover
 * parse_reply, which must accept exactly one JSON value and return its rewritten compact form, or
 * nothing.
 */
#include "kestrilo/companion_bridge/host_stream.hpp"

#include <gtest/gtest.h>

namespace kestrilo {
namespace {

TEST(HostMessage, SerialisesCompactlyWithMembersInOrder) {
  struct Case {
    HostMessage message;
    std::string text;
  };
  const Case cases[] = {
      {{"http", {"1.2.3.4:80", "user:pw@host:8080"}, "tok"},
       R"({"message":"proxy-check","protocol":"http","proxies":["1.2.3.4:80","user:pw@host:8080"],"token":"tok"})"},
      {{"socks5", {}, ""},
       R"({"message":"proxy-check","protocol":"socks5","proxies":[],"token":""})"},
      {{"https", {"a\"b\\c\n\x01", "\xC3\xA4/\xE2\x82\xAC"}, "t"},
       "{\"message\":\"proxy-check\",\"protocol\":\"https\",\"proxies\":[\"a\\\"b\\\\c\\n\\u0001\","
       "\"\xC3\xA4/\xE2\x82\xAC\"],\"token\":\"t\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_host_message(c.message), c.text);
  }
}

TEST(Frame, LengthIsLittleEndianAndCountsThePayloadOnly) {
  EXPECT_EQ(frame_header(120), std::string("\x78\x00\x00\x00", 4));
  // Least significant byte first: 0x01020304 is written as 04 03 02 01, and 120 (0x78) as 78 00 00
  // 00.
  EXPECT_EQ(frame_header(0x01020304), std::string("\x04\x03\x02\x01", 4));
  const unsigned char bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // Four 0xFF bytes read as 4294967295, so the length is unsigned and spans the whole 32-bit
  // range.
  EXPECT_EQ(read_frame_length(bytes), 0xFFFFFFFFU);
  const unsigned char small[4] = {0x78, 0, 0, 0};
  EXPECT_EQ(read_frame_length(small), 120U);
}

TEST(ParseReply, AcceptsExactlyOneJsonValue) {
  struct Case {
    std::string bytes;
    std::optional<std::string> rewritten;
  };
  // Duplicate names keep the last value and members are re-sorted by key, so the "b":1 … "b":2
  // case becomes {"a":[…],"b":2}. Nesting is accepted up to MAX_REPLY_NESTING brackets and
  // rejected one level deeper; brackets inside a string are not counted.
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{not json", std::nullopt},
      {"{} {}", std::nullopt},
      {"{} x", std::nullopt},
      {"\"\xFF\"", std::nullopt},          // not UTF-8
      {"\"\xED\xA0\x80\"", std::nullopt},  // an encoded surrogate
      // Nothing but whitespace around the one value: no NUL and what follows, no
      // byte-order mark.
      {std::string("{\"ip\":\"1.1.1.1\"}\0 garbage", 25), std::nullopt},
      {"\xEF\xBB\xBF{\"a\":1}", std::nullopt},
      {" \r\n\t{\"a\": 1}\n", R"({"a":1})"},
      {"42", "42"},
      {"null", "null"},
      {R"({"b":1,"a":[{"d":1,"c":2}],"b":2})", R"({"a":[{"c":2,"d":1}],"b":2})"},
      {"{\"k\":\"\xC3\xA4\"}", "{\"k\":\"\xC3\xA4\"}"},
      // A number beyond a double's range is a JSON number all the same: the frame is relayed,
      // the number (infinite here) written as null.
      {R"({"body":[{"res":{"score":1e400}}],"n":-1e999})",
       R"({"body":[{"res":{"score":null}}],"n":null})"},
      {std::string(MAX_REPLY_NESTING, '[') + std::string(MAX_REPLY_NESTING, ']'),
       std::string(MAX_REPLY_NESTING, '[') + std::string(MAX_REPLY_NESTING, ']')},
      {std::string(MAX_REPLY_NESTING + 1, '[') + std::string(MAX_REPLY_NESTING + 1, ']'),
       std::nullopt},
      {"[\"" + std::string(MAX_REPLY_NESTING + 1, '[') + "\"]",
       "[\"" + std::string(MAX_REPLY_NESTING + 1, '[') + "\"]"},  // brackets in a string
  };
  for (const auto& c : cases) {
    const auto value = parse_reply(c.bytes);
    // ASSERT ends the test on a mismatch, so the dereference below never reads an empty optional;
    // the first 40 bytes identify the failing case.
    ASSERT_EQ(value.has_value(), c.rewritten.has_value()) << c.bytes.substr(0, 40);
    if (value) {
      EXPECT_EQ(value->dump(), *c.rewritten);
    }
  }
}

}  // namespace
}  // namespace kestrilo
