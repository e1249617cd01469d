// Whole numbers of the configuration files, each read into the range where it means something.
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kestrilo::online {

// `value` as a T from `min` to `max`. Anything else (a text, a fraction, a number outside the
// range, however large) throws std::invalid_argument naming `field`, as "configuration:
// \"limits.bodyBytes\" must be a whole number from 1 to 1073741824".
template <std::integral T>
T whole_number(const nlohmann::json& value, std::string_view field, T min, T max) {
  bool in_range = false;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    in_range = std::cmp_greater_equal(number, min) && std::cmp_less_equal(number, max);
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    in_range = std::cmp_greater_equal(number, min) && std::cmp_less_equal(number, max);
  }
  if (!in_range) {
    throw std::invalid_argument("configuration: \"" + std::string(field) +
                                "\" must be a whole number from " + std::to_string(min) + " to " +
                                std::to_string(max));
  }
  return value.get<T>();
}

}  // namespace kestrilo::online
