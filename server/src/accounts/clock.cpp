/*
 * Gives Unix seconds from the system clock or, for tests, from the first line of a file read anew
 * at each call.
 */
#include "accounts/clock.hpp"

#include <charconv>
#include <chrono>
#include <fstream>
#include <string>

namespace kestrilo::accounts {

std::int64_t SystemClock::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t FileClock::now() const {
  std::ifstream in(file_);
  std::string text;
  // A line that starts with digits parses even with trailing text. An empty line or any other text
  // falls back to the system time.
  if (in && std::getline(in, text)) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end != text.data()) return value;
  }
  return SystemClock().now();
}

}  // namespace kestrilo::accounts
