// E-mail addresses in the form the page accepts: dot-separated pieces of the characters
// HTML allows before the at sign, host-name labels after it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrilo::accounts {

// The address trimmed of blanks and lower-cased, or none when it is not valid.
std::optional<std::string> normalized_email_address(std::string_view text);

}  // namespace kestrilo::accounts
