#include "kestrilo/companion_bridge/host_stream.hpp"

namespace kestrilo {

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
  // The default object type is a std::map: a repeated name keeps its last value, and the
  // members are written in ascending byte order of their names.
  return formats::read_json_text(bytes);
}

}  // namespace kestrilo
