#include "kestrilo/json_reading/json_reading.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace kestrilo {
namespace {

using json = nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `token` is one number by the JSON grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token) {
  std::size_t pos = 0;
  const auto digits = [&] {
    const std::size_t begin = pos;
    while (pos < token.size() && is_digit(token[pos])) ++pos;
    return pos - begin;
  };
  if (pos < token.size() && token[pos] == '-') ++pos;
  if (pos < token.size() && token[pos] == '0') {
    ++pos;
  } else if (digits() == 0) {
    return false;
  }
  if (pos < token.size() && token[pos] == '.') {
    ++pos;
    if (digits() == 0) return false;
  }
  if (pos < token.size() && (token[pos] == 'e' || token[pos] == 'E')) {
    ++pos;
    if (pos < token.size() && (token[pos] == '+' || token[pos] == '-')) ++pos;
    if (digits() == 0) return false;
  }
  return pos == token.size();
}

// Whether a JSON number lies beyond the range of a double (its magnitude, not its precision:
// a number too small to hold reads as zero or a subnormal, as every reader gives it).
bool overflows_double(std::string_view token) {
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc::result_out_of_range) return false;
  // Out of range either way; the number is large when its first significant digit stands at
  // a positive power of ten.
  long exponent = 0;
  const std::size_t e = token.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view digits = token.substr(e + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    if (parsed.ec == std::errc::result_out_of_range) return digits.front() != '-';
  }
  const std::string_view mantissa = token.substr(0, e);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::size_t first = whole.find_first_not_of("-0");
  const long lead = first == std::string_view::npos ? 0 : static_cast<long>(whole.size() - first);
  return exponent + lead > 0;
}

// What stands in place of a number beyond a double's range.
enum class Overflow : signed char { kNone, kPositive, kNegative };

// The number tokens of a text in order, as a reader meets them, with whether each is beyond a
// double's range. Strings are skipped; the text need not be valid, the reader judges that.
struct NumberTokens {
  std::vector<std::pair<std::size_t, std::size_t>> overflowing;  // offset, length
  std::vector<Overflow> overflows;                               // per number, in text order
};

NumberTokens number_tokens(std::string_view text) {
  NumberTokens tokens;
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (c == '"') {
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        if (text[pos] == '\\') ++pos;
      }
      ++pos;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++pos;
      continue;
    }
    const std::size_t begin = pos;
    while (pos < text.size() && (is_digit(text[pos]) || text[pos] == '-' || text[pos] == '+' ||
                                 text[pos] == '.' || text[pos] == 'e' || text[pos] == 'E')) {
      ++pos;
    }
    const std::string_view token = text.substr(begin, pos - begin);
    if (is_json_number(token) && overflows_double(token)) {
      tokens.overflows.push_back(token.front() == '-' ? Overflow::kNegative : Overflow::kPositive);
      tokens.overflowing.emplace_back(begin, token.size());
    } else {
      tokens.overflows.push_back(Overflow::kNone);
    }
  }
  return tokens;
}

// Builds the value from the reader's events, putting infinity in place of the numbers that
// stood beyond a double's range (their text having been replaced by a zero).
class DomBuilder final : public json::json_sax_t {
 public:
  DomBuilder(json& root, const std::vector<Overflow>& overflows)
      : root_(root), overflows_(overflows) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return replaced() || put(value); }
  bool number_unsigned(number_unsigned_t value) override { return replaced() || put(value); }
  bool number_float(number_float_t value, const string_t&) override {
    return replaced() || put(value);
  }
  bool string(string_t& value) override { return put(std::move(value)); }
  bool binary(binary_t& value) override { return put(json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& name) override {
    key_ = &(*stack_.back())[name];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Puts infinity in place of the next number when its text stood beyond the range.
  bool replaced() {
    const std::size_t index = next_number_++;
    const Overflow overflow = index < overflows_.size() ? overflows_[index] : Overflow::kNone;
    if (overflow == Overflow::kNone) return false;
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    put(overflow == Overflow::kNegative ? -kInfinity : kInfinity);
    return true;
  }
  json* place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(value));
      return &stack_.back()->back();
    }
    *key_ = std::move(value);
    return key_;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json value) {
    stack_.push_back(place(std::move(value)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  const std::vector<Overflow>& overflows_;
  std::vector<json*> stack_;
  json* key_ = nullptr;
  std::size_t next_number_ = 0;
};

}  // namespace

std::optional<json> read_json_value(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) return value;
  // The reader refuses numbers beyond a double's range. Those, and only those, are read again
  // from a copy where each stands as a zero.
  const NumberTokens tokens = number_tokens(text);
  if (tokens.overflowing.empty()) return std::nullopt;
  std::string copy;
  copy.reserve(text.size());
  std::size_t from = 0;
  for (const auto& [offset, length] : tokens.overflowing) {
    copy.append(text.substr(from, offset - from)).append("0");
    from = offset + length;
  }
  copy.append(text.substr(from));
  json root;
  DomBuilder builder(root, tokens.overflows);
  if (!json::sax_parse(copy, &builder, json::input_format_t::json, /*strict=*/true)) {
    return std::nullopt;
  }
  return root;
}

}  // namespace kestrilo
