#pragma once

#include "kestrilo/checking/ip_info.hpp"

#include <string>
#include <string_view>

namespace kestrilo {

// The body as UTF-8 text: a byte-order mark decides first, then the charset that the
// Content-Type names, UTF-8 when it names none or one that is not known. Byte sequences that
// do not decode become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

// The IpInfo of a 2xx answer: error when the text is not one JSON value; otherwise the known
// members of an object when they have the expected JSON type.
IpInfo ip_info_from_text(std::string_view text);

}  // namespace kestrilo
