#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrilo {

// The JSON value that `text` holds, or nullopt when it is not exactly one JSON value (UTF-8,
// whitespace allowed around it). A number beyond the range of a double is a JSON number all
// the same and reads as infinity of its sign. Objects keep the last value of a repeated name.
[[nodiscard]] std::optional<nlohmann::json> read_json_value(std::string_view text);

}  // namespace kestrilo
