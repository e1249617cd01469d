#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrilo/formats/json_text.hpp"

// The companion host's stream: JSON texts, each framed by its length as an unsigned 32-bit
// little-endian integer (the length counts the JSON bytes only).
namespace kestrilo {

// The one message the application sends the host.
struct HostMessage {
  std::string protocol;
  std::vector<std::string> proxies;
  std::string token;
};

// {"message":"proxy-check","protocol":...,"proxies":[...],"token":...}: members in ascending
// order, no whitespace, non-ASCII written as UTF-8.
[[nodiscard]] std::string serialize_host_message(const HostMessage& message);

// The four length bytes of a frame holding `size` bytes.
[[nodiscard]] std::string frame_header(std::uint32_t size);
[[nodiscard]] std::uint32_t read_frame_length(const unsigned char header[4]);

// The largest reply frame the application reads: a result list is far smaller. A stream that
// announces more cannot be followed further.
inline constexpr std::uint32_t MAX_REPLY_FRAME_BYTES = 64U * 1024U * 1024U;

// Deepest nesting of arrays and objects accepted in a reply; deeper texts are not read (writing
// them out again would run out of stack). The limit of every JSON text read from outside.
inline constexpr std::size_t MAX_REPLY_NESTING = formats::kJsonMaxDepth;

// The reply's JSON value, or nullopt when the bytes are not exactly one JSON value (UTF-8,
// blanks, tabs and line ends allowed around it, nothing else: no NUL, no byte-order mark). Objects
// keep the last value of a repeated name; written out again, their members come in ascending order.
[[nodiscard]] std::optional<nlohmann::json> parse_reply(std::string_view bytes);

}  // namespace kestrilo
