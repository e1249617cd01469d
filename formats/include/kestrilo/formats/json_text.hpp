// JSON text from outside (a page, a file, a peer) read by one rule, the grammar of RFC 8259
// over the whole byte span: one value with whitespace (blank, tab, line feed, carriage return)
// around it and nothing else, strings in valid UTF-8, nesting bounded. Every program of this
// tree reads foreign JSON through here, so that no reader is laxer than another and no value
// is deep enough to exhaust a stack when it is later copied, written or destroyed.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrilo::formats {

// Arrays and objects nested deeper than this are refused: deep enough for any document of
// ours, shallow enough for the recursive copy, comparison and output of nlohmann::json.
inline constexpr std::size_t kJsonMaxDepth = 512;

// What to do with a \u escape of half a surrogate pair that has no other half ("\ud800"): it
// is valid JSON text (JavaScript's JSON.stringify writes it) but names no character.
enum class LoneSurrogates {
  kRefuse,   // the text is refused
  kReplace,  // the escape reads as U+FFFD, the replacement character
};

struct JsonReadOptions {
  std::size_t max_depth = kJsonMaxDepth;
  LoneSurrogates lone_surrogates = LoneSurrogates::kRefuse;
};

// Why a text was refused, and at which byte.
class JsonTextError : public std::runtime_error {
 public:
  JsonTextError(std::size_t offset, std::string_view reason);
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::size_t offset_;
};

// The one JSON value that `text` holds.
// - Integers that fit are integers (unsigned when not negative); other numbers are doubles,
//   and a number beyond the range of a double is a JSON number all the same and reads as
//   infinity of its sign (one too small to hold reads as zero of its sign).
// - An object keeps the last value of a repeated name.
// Throws JsonTextError when the text is anything but one JSON value within the limits.
nlohmann::json parse_json_text(std::string_view text, const JsonReadOptions& options = {});

// As parse_json_text, with nullopt in place of the error.
std::optional<nlohmann::json> read_json_text(std::string_view text,
                                             const JsonReadOptions& options = {});

}  // namespace kestrilo::formats
