#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrilo::platform {

// The value of an environment variable of this process, as UTF-8 text. A variable that is not
// set and one whose value is not valid Unicode both count as absent; a variable that is set to
// the empty text is present with an empty value.
[[nodiscard]] std::optional<std::string> environment_variable(std::string_view name);

}  // namespace kestrilo::platform
