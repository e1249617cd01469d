#include "kestrilo/companion_bridge/host_stream.hpp"

#include "kestrilo/json_reading/json_reading.hpp"

namespace kestrilo {
namespace {

// Deepest nesting of brackets outside strings, stopping early once `limit` is passed. The text
// need not be valid JSON; the parser judges that afterwards.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string serialize_host_message(const HostMessage& message) {
  const nlohmann::json object = {
      {"message", "proxy-check"},
      {"protocol", message.protocol},
      {"proxies", message.proxies},
      {"token", message.token},
  };
  // Invalid UTF-8 cannot come from the page's JSON arguments; should it come all the same, it
  // is replaced rather than sent.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string frame_header(std::uint32_t size) {
  std::string header(4, '\0');
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return header;
}

std::uint32_t read_frame_length(const unsigned char header[4]) {
  return static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
         (static_cast<std::uint32_t>(header[2]) << 16) |
         (static_cast<std::uint32_t>(header[3]) << 24);
}

std::optional<nlohmann::json> parse_reply(std::string_view bytes) {
  if (nesting_depth(bytes, MAX_REPLY_NESTING) > MAX_REPLY_NESTING) return std::nullopt;
  // The default object type is a std::map: a repeated name keeps its last value, and the
  // members are written in ascending byte order of their names.
  return read_json_value(bytes);
}

}  // namespace kestrilo
