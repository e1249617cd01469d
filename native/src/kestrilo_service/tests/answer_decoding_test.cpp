// Turning an answer's bytes into an IpInfo: the charset conversion and the JSON reading.
#include "answer_decoding.hpp"
#include "kestrilo/checking/check_service.hpp"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <cmath>
#include <limits>
#include <string>

namespace kestrilo {
namespace {

// `utf8` in the charset `name`, by ICU's own encoder.
std::string encode(const std::string& utf8, const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  std::string out(utf8.size() * 4 + 16, '\0');
  const auto length = ucnv_convert(name, "UTF-8", out.data(), static_cast<int32_t>(out.size()),
                                   utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Charsets in which one byte stands for a character of four UTF-8 bytes: an answer in them
// decodes whole, however much it grows.
TEST(AnswerDecoding, CharsetsThatGrowMoreThanThreefoldDecodeWhole) {
  std::string city;
  for (int i = 0; i < 300; ++i) city += "\xF0\x9F\x98\x80";  // U+1F600
  const std::string text = "{\"city\":\"" + city + "\"}";
  for (const char* charset : {"SCSU", "BOCU-1"}) {
    const std::string body = encode(text, charset);
    ASSERT_GT(text.size(), body.size() * 3 + 16) << charset;  // beyond three bytes per byte
    const std::string content_type = std::string("application/json; charset=") + charset;
    EXPECT_EQ(decode_body(body, content_type), text) << charset;
    EXPECT_EQ(ip_info_from_text(decode_body(body, content_type)), IpInfo{.city = city}) << charset;
  }
}

TEST(AnswerDecoding, ScoresBeyondADoubleAreInfiniteAndWrittenNull) {
  using namespace std::string_literals;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    IpInfo expected;
  };
  const Case cases[] = {
      {R"({"ip":"1.2.3.4","score":1e400})", IpInfo{.ip = "1.2.3.4", .score = kInf}},
      {R"({"score":-1E999,"city":"x"})", IpInfo{.score = -kInf, .city = "x"}},
      {R"({"score":1e-400})", IpInfo{.score = 0.0}},
      {R"({"score":1e400,"other":[1e400]})", IpInfo{.score = kInf}},
      {R"({"score":01e400})", IpInfo{.error = true}},
      {R"({"score":1e400} x)", IpInfo{.error = true}},
      // A tiny score is zero, whatever else in the answer overflows.
      {R"({"score":0.)" + std::string(500, '0') + R"(1e100,"x":1e400})", IpInfo{.score = 0.0}},
      // One answer and nothing after it: not a NUL and what follows it.
      {"{\"ip\":\"1.1.1.1\"}\0 garbage"s, IpInfo{.error = true}},
      {"{\"ip\":\"1.1.1.1\"}\0"s, IpInfo{.error = true}},
  };
  for (const auto& c : cases) EXPECT_EQ(ip_info_from_text(c.text), c.expected) << c.text;

  const ProxyInfo entry{.uri = "h:1", .type = "http", .host = "h", .port = "1", .valid = true};
  const ProxyResult result =
      make_proxy_result(entry, "", "5", ip_info_from_text(R"({"ip":"1.2.3.4","score":1e400})"));
  EXPECT_EQ(nlohmann::json(result).dump(),
            R"({"error":false,"ip":"1.2.3.4","ipLeakingError":false,"proxyUrl":"http_h:1",)"
            R"("score":null,"sessionId":"5"})");
}

}  // namespace
}  // namespace kestrilo
