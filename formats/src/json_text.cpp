/*
 * Reads JSON with an explicit stack of open containers instead of recursion, so nesting depth is
 * limited by max_depth and never by the call stack. A Reader holds the text, the options and one
 * position; read() loops between expecting a value and expecting a separator or closer. Helpers
 * for strings, numbers and literals move the position forward and throw JsonTextError with a byte
 * offset on the first fault. parse_json_text builds a fresh Reader for each call, and
 * read_json_text turns that error into nullopt.
 */
#include "kestrilo/formats/json_text.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrilo::formats {
namespace {

using json = nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Callers pass only non-surrogate code points from one escape, a combined pair up to U+10FFFF, or
// U+FFFD. For example, U+00E9 becomes 0xC0|3 = 0xC3 and then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at the start of `bytes` (RFC 3629, section 4:
// no overlong forms, no surrogates, nothing past U+10FFFF), or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view bytes) {
  // byte(0) is read without a bounds check; read_string calls this only while at least one byte
  // remains.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto within = [&](std::size_t i, unsigned char low, unsigned char high) {
    return i < bytes.size() && byte(i) >= low && byte(i) <= high;
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return within(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // The narrowed second-byte ranges refuse overlong forms (after E0 and F0), surrogates (after
    // ED) and code points past U+10FFFF (after F4). C0, C1, F5 to FF and stray continuation bytes
    // fall through to 0.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return within(1, low, high) && within(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return within(1, low, high) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// A number token that the grammar accepts but a double cannot hold: infinity when its
// magnitude is at least one, else zero, of the token's sign.
double out_of_range_value(std::string_view token) {
  const bool negative = token.front() == '-';
  if (negative) token.remove_prefix(1);
  const std::size_t e = token.find_first_of("eE");
  // The exponent, saturated far beyond any double's: 10^18 digits are not in any text.
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t pos = e + 1;
    bool exponent_negative = false;
    if (token[pos] == '+' || token[pos] == '-') exponent_negative = token[pos++] == '-';
    for (; pos < token.size(); ++pos) {
      if (exponent < 1'000'000'000'000'000'000) exponent = exponent * 10 + (token[pos] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  // Where the first significant digit stands: the value lies in [10^(place-1), 10^place).
  const std::string_view mantissa = token.substr(0, e);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
  // Example: for "123e400", place is 3 and 3 + 400 > 0, giving infinity. For "0.00012e-400", the
  // fraction's first non-zero digit is at index 3, so place is -3 and the sum -403 gives zero.
  long long place = 0;
  if (const std::size_t first = whole.find_first_not_of('0'); first != std::string_view::npos) {
    place = static_cast<long long>(whole.size() - first);
  } else if (const std::size_t significant = fraction.find_first_not_of('0');
             significant != std::string_view::npos) {
    place = -static_cast<long long>(significant);
  }
  const double magnitude = exponent + place > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

class Reader {
 public:
  Reader(std::string_view text, const JsonReadOptions& options) : text_(text), options_(options) {}

  json read() {
    json root;
    std::vector<json*> open;  // the containers not yet closed, innermost last
    std::string name;         // the name of the member whose value comes next
    // Puts a value where the grammar has it: the root, the next element of the innermost
    // array, or the member `name` of the innermost object (replacing an earlier one). The
    // open containers stay where they are: only the innermost one grows, and each open one
    // is the last element of its parent.
    const auto place = [&](json value) -> json* {
      if (open.empty()) {
        root = std::move(value);
        return &root;
      }
      json& parent = *open.back();
      if (parent.is_array()) {
        parent.push_back(std::move(value));
        return &parent.back();
      }
      // Indexing the object creates the member or finds the earlier one, so a repeated name keeps
      // its last value. nlohmann::json's default object type is a sorted map, so the text's member
      // order is not kept.
      json& member = parent[name];
      member = std::move(value);
      return &member;
    };
    // Opens the array or object whose bracket stands at `pos_`; false when it closes at once.
    const auto open_container = [&](json empty, char closing) {
      // The check runs before the bracket is consumed, so with the default of 512 the 513th nested
      // bracket is refused at its own offset. A max_depth of 0 refuses every array and object but
      // still reads scalars.
      if (open.size() >= options_.max_depth) {
        fail("arrays and objects nested deeper than " + std::to_string(options_.max_depth) +
             " levels");
      }
      ++pos_;
      // The empty container is placed in its parent before its contents are read, so the pointer
      // on the stack is where its elements will go.
      open.push_back(place(std::move(empty)));
      skip_whitespace();
      // For "[]" or "{}" the container closes at once, and the false result makes the loop expect
      // a separator next instead of a value.
      if (pos_ < text_.size() && text_[pos_] == closing) {
        ++pos_;
        open.pop_back();
        return false;
      }
      return true;
    };

    // True while the grammar wants a value; false while it wants ",", the innermost closer or the
    // end of the text.
    bool value_next = true;
    for (;;) {
      skip_whitespace();
      if (value_next) {
        // Empty or all-whitespace text fails with "no value" at an offset equal to its size.
        if (pos_ == text_.size()) fail(open.empty() ? "no value" : "the text ends inside a value");
        const char c = text_[pos_];
        value_next = false;
        if (c == '{') {
          if (open_container(json::object(), '}')) {
            // The first member name is read right after "{", so "{1}" fails as "expected a member
            // name".
            read_member_name(name);
            value_next = true;
          }
        } else if (c == '[') {
          value_next = open_container(json::array(), ']');
        } else if (c == '"') {
          ++pos_;
          place(read_string());
        } else if (c == '-' || is_digit(c)) {
          place(read_number());
        } else if (c == 't') {
          place(read_literal("true", true));
        } else if (c == 'f') {
          place(read_literal("false", false));
        } else if (c == 'n') {
          place(read_literal("null", nullptr));
        } else {
          fail("a value cannot begin with this byte");
        }
        continue;
      }
      if (open.empty()) {
        // Only whitespace may follow the root value, which was skipped above; "1 2" fails at the
        // offset of "2".
        if (pos_ != text_.size()) fail("more text after the value");
        return root;
      }
      if (pos_ == text_.size()) fail("the text ends inside an array or object");
      const bool in_array = open.back()->is_array();
      const char c = text_[pos_++];
      if (c == ',') {
        // After a comma in an object, a name must follow, so "{\"a\":1,}" is refused. In an array,
        // "[1,]" fails because "]" cannot begin a value.
        if (!in_array) {
          skip_whitespace();
          read_member_name(name);
        }
        value_next = true;
      } else if (c == (in_array ? ']' : '}')) {
        // value_next stays false, so the parent's separator or closer is read next; once the stack
        // is empty, the end-of-text check applies.
        open.pop_back();
      } else {
        // Stepping back makes the reported offset point at the offending byte rather than past it.
        --pos_;
        fail(in_array ? "expected ',' or ']'" : "expected ',' or '}'");
      }
    }
  }

 private:
  [[noreturn]] void fail(const std::string& reason) const { fail_at(pos_, reason); }
  [[noreturn]] static void fail_at(std::size_t offset, const std::string& reason) {
    throw JsonTextError(offset, reason);
  }

  void skip_whitespace() {
    while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
  }

  // A member's name and the colon after it; `pos_` stands at the name's opening quote.
  void read_member_name(std::string& name) {
    if (pos_ == text_.size() || text_[pos_] != '"') fail("expected a member name");
    ++pos_;
    name = read_string();
    skip_whitespace();
    if (pos_ == text_.size() || text_[pos_] != ':') fail("expected ':'");
    ++pos_;
  }

  json read_literal(std::string_view word, json value) {
    // substr clamps at the end of the text, so a truncated "tru" fails here instead of reading out
    // of bounds.
    if (text_.substr(pos_, word.size()) != word) fail("not a value");
    pos_ += word.size();
    return value;
  }

  // The four hexadecimal digits at `at`, or nullopt.
  std::optional<std::uint32_t> hex4(std::size_t at) const {
    // The first test keeps the pointer arithmetic inside the text; the second refuses fewer than
    // four bytes left.
    if (at > text_.size() || text_.size() - at < 4) return std::nullopt;
    std::uint32_t code = 0;
    const auto [end, error] = std::from_chars(text_.data() + at, text_.data() + at + 4, code, 16);
    // The end check refuses a shorter digit run such as "12G4", where the parse stops at "G".
    if (error != std::errc{} || end != text_.data() + at + 4) return std::nullopt;
    return code;
  }

  // The \u escape whose backslash stands at `escape`, appended to `out`; `pos_` ends after it.
  void read_unicode_escape(std::size_t escape, std::string& out) {
    const std::optional<std::uint32_t> code = hex4(escape + 2);
    if (!code) fail_at(escape, "expected four hexadecimal digits after \\u");
    pos_ = escape + 6;
    const bool high = *code >= 0xD800 && *code <= 0xDBFF;
    const bool low = *code >= 0xDC00 && *code <= 0xDFFF;
    if (!high && !low) {
      append_utf8(out, *code);
      return;
    }
    if (high && text_.substr(pos_, 2) == "\\u") {
      const std::optional<std::uint32_t> next = hex4(pos_ + 2);
      // When the next escape is not a low half, it is not consumed; pos_ stays before it and
      // read_string reads it as its own escape.
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        pos_ += 6;
        append_utf8(out, 0x10000 + ((*code - 0xD800) << 10) + (*next - 0xDC00));
        return;
      }
    }
    // A lone low half, or a high half without a following low half, lands here, and the offset
    // given is the backslash of that half.
    if (options_.lone_surrogates == LoneSurrogates::kRefuse) {
      fail_at(escape, "a \\u escape of half a surrogate pair without its other half");
    }
    append_utf8(out, 0xFFFD);
  }

  // A string's contents; `pos_` stands after the opening quote and ends after the closing one.
  std::string read_string() {
    std::string out;
    for (;;) {
      const std::size_t run = pos_;
      // Plain printable ASCII is scanned as a run and appended in one piece; quotes, backslashes,
      // control bytes and non-ASCII bytes stop the run.
      while (pos_ < text_.size()) {
        const auto byte = static_cast<unsigned char>(text_[pos_]);
        if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      if (pos_ == text_.size()) fail("the text ends inside a string");
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"') {
        ++pos_;
        return out;
      }
      if (byte < 0x20) fail("a control character inside a string");
      if (byte >= 0x80) {
        // A non-ASCII sequence is validated whole and copied unchanged, so every string built here
        // is valid UTF-8.
        const std::size_t length = utf8_sequence_length(text_.substr(pos_));
        if (length == 0) fail("a string that is not valid UTF-8");
        out.append(text_.substr(pos_, length));
        pos_ += length;
        continue;
      }
      // A backslash.
      const std::size_t escape = pos_;
      if (++pos_ == text_.size()) fail("the text ends inside a string");
      switch (text_[pos_]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          read_unicode_escape(escape, out);
          // The escape reader has already moved pos_ past the four digits, so the "++pos_" below,
          // used by the one-letter escapes, is skipped.
          continue;
        default:
          // The reported offset is the backslash, not the letter after it.
          fail_at(escape, "an unknown escape in a string");
      }
      ++pos_;
    }
  }

  json read_number() {
    const std::size_t begin = pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      return pos_ - from;
    };
    // The caller has already seen "-" or a digit at pos_, so this read is in bounds.
    if (text_[pos_] == '-') ++pos_;
    // A leading zero is the whole integer part, so in "01" the number is 0 and the "1" then fails
    // as "more text after the value".
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      fail("a number without digits");
    }
    bool integer = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (digits() == 0) fail("a number without digits after its point");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) fail("a number without digits in its exponent");
    }
    const std::string_view token = text_.substr(begin, pos_ - begin);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    // Negative integers are tried as int64 and others as uint64. One that overflows, such as
    // 18446744073709551616, falls through to a double. "-0" fits and reads as the integer 0.
    if (integer) {
      if (token.front() == '-') {
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc{}) return value;
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc{}) return value;
      }
    }
    double value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // When from_chars reports the value out of range, the token is still a valid JSON number, so
    // its value comes from its sign and decimal place instead.
    if (error == std::errc::result_out_of_range) return out_of_range_value(token);
    if (error != std::errc{} || end != last) fail("a number that cannot be read");
    return value;
  }

  std::string_view text_;
  // options_ is a reference, so a Reader must not outlive the options it was given;
  // parse_json_text keeps the Reader within the call.
  const JsonReadOptions& options_;
  // The offset that fail reports.
  std::size_t pos_ = 0;
};

}  // namespace

// The message names the reason and the byte, for example "not a JSON text: no value at byte 0".
JsonTextError::JsonTextError(std::size_t offset, std::string_view reason)
    : std::runtime_error("not a JSON text: " + std::string(reason) + " at byte " +
                         std::to_string(offset)),
      offset_(offset) {}

json parse_json_text(std::string_view text, const JsonReadOptions& options) {
  return Reader(text, options).read();
}

std::optional<json> read_json_text(std::string_view text, const JsonReadOptions& options) {
  try {
    return parse_json_text(text, options);
  } catch (const JsonTextError&) {
    return std::nullopt;
  }
}

}  // namespace kestrilo::formats
