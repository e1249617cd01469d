#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrilo::online {

// The English short name of an ISO 3166-1 alpha-2 code ("DE" -> "Germany"), from ICU's
// locale data; nullopt for a code ICU does not know.
std::optional<std::string> country_name(std::string_view code);

}  // namespace kestrilo::online
