/*
 * Turns an answer body into UTF-8 text and that text into an IpInfo. decode_body picks the
 * encoding from a byte-order mark, then from the Content-Type charset, and otherwise uses UTF-8.
 * decode_with opens an ICU converter for that encoding and passes valid UTF-8 through unchanged;
 * any other input goes through convert_to_utf8. ip_info_from_text reads the text as one JSON value
 * and copies the members that have the expected type. Converters live in unique_ptrs that close
 * them.
 */
#include "answer_decoding.hpp"

#include "ascii.hpp"
#include "unicode_classes.hpp"

#include "kestrilo/formats/json_text.hpp"

#include <unicode/ucnv.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>

namespace kestrilo {
namespace {

// The charset parameter of a Content-Type value, without quotes; empty when there is none.
std::string charset_of(std::string_view content_type) {
  // Names are searched in a lowered copy, and the value is cut from the original text at the
  // offsets found there. For "text/json; q=1; Charset=\"UTF-8\"" the q parameter is skipped and
  // the result is UTF-8.
  const std::string lowered = ascii_lower(content_type);
  std::size_t pos = 0;
  while ((pos = lowered.find(';', pos)) != std::string::npos) {
    ++pos;
    std::size_t name = lowered.find_first_not_of(" \t", pos);
    if (name == std::string::npos) break;
    if (lowered.compare(name, 8, "charset=") != 0) continue;
    std::string_view value = std::string_view(content_type).substr(name + 8);
    // The value ends at the next ';'; trailing blanks are trimmed and one pair of enclosing quotes
    // is removed.
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // ASCII bytes advance by one. Any other byte is decoded as a sequence, and a single kInvalid
    // rejects the whole text.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const auto decoded = unicode::decode_utf8(text, pos);
    if (decoded.code_point == unicode::kInvalid) return false;
    pos += decoded.length;
  }
  return true;
}

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter open_converter(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name.c_str(), &status));
  // A name that ICU cannot open gives null, which decode_with treats as an unknown charset.
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

// Converts with ICU's default substitution, U+FFFD for every sequence that does not decode.
// The output grows as the conversion needs it: one input byte can give a character of four
// UTF-8 bytes (SCSU, BOCU-1) or a U+FFFD of three.
std::string convert_to_utf8(std::string_view body, UConverter* from) {
  Converter utf8 = open_converter("UTF-8");
  if (!utf8) return std::string(body);
  // Initial room is twice the body plus 64, so a 100-byte body starts with 264 bytes.
  std::string out(body.size() * 2 + 64, '\0');
  char* target = out.data();
  const char* source = body.data();
  // The UTF-16 pivot is ours, so that the conversion can go on where it stopped.
  std::array<UChar, 1024> pivot{};
  // These pointers persist across calls, so characters already in the pivot are not lost when the
  // output fills.
  UChar* pivot_source = pivot.data();
  UChar* pivot_target = pivot.data();
  // Reset happens only on the first call. Flush is always true because the whole input is passed
  // each time.
  for (bool first = true;; first = false) {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_convertEx(utf8.get(), from, &target, out.data() + out.size(), &source,
                   body.data() + body.size(), pivot.data(), &pivot_source, &pivot_target,
                   pivot.data() + pivot.size(), first, true, &status);
    // The resize may move the buffer, so target is re-pointed past the bytes already written.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      const std::size_t written = static_cast<std::size_t>(target - out.data());
      out.resize(out.size() * 2);
      target = out.data() + written;
      continue;
    }
    // Any other failure returns the body unchanged.
    if (U_FAILURE(status)) return std::string(body);
    break;
  }
  out.resize(static_cast<std::size_t>(target - out.data()));
  return out;
}

std::string decode_with(std::string_view body, const std::string& charset) {
  Converter converter = open_converter(charset);
  if (!converter) return decode_with(body, "UTF-8");
  UErrorCode status = U_ZERO_ERROR;
  const char* canonical = ucnv_getName(converter.get(), &status);
  // The converter's canonical name is compared, so other spellings that ICU maps to UTF-8 also
  // take this path. Invalid UTF-8 still goes through the converter, which turns its bad sequences
  // into U+FFFD.
  if (U_SUCCESS(status) && ucnv_compareNames(canonical, "UTF-8") == 0 && is_valid_utf8(body)) {
    return std::string(body);
  }
  return convert_to_utf8(body, converter.get());
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  // A missing member or one of another type gives nullopt; for example, "ip":5 leaves ip empty.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string decode_body(std::string_view body, std::string_view content_type) {
  // A byte-order mark is stripped and outranks any charset the Content-Type names.
  if (body.substr(0, 3) == "\xef\xbb\xbf") return decode_with(body.substr(3), "UTF-8");
  if (body.substr(0, 2) == "\xff\xfe") return decode_with(body.substr(2), "UTF-16LE");
  if (body.substr(0, 2) == "\xfe\xff") return decode_with(body.substr(2), "UTF-16BE");
  const std::string charset = charset_of(content_type);
  return decode_with(body, charset.empty() ? "UTF-8" : charset);
}

IpInfo ip_info_from_text(std::string_view text) {
  const std::optional<nlohmann::json> read = formats::read_json_text(text);
  // Only text that is not one JSON value sets error. A value that is not an object, such as "[1]",
  // gives an IpInfo with no data and error false.
  if (!read) return IpInfo{.error = true};
  const nlohmann::json& value = *read;
  IpInfo info;
  if (!value.is_object()) return info;
  info.ip = text_member(value, "ip");
  // Any JSON number, integer or float, is taken as a double.
  if (const auto it = value.find("score"); it != value.end() && it->is_number()) {
    info.score = it->get<double>();
  }
  info.quality = text_member(value, "quality");
  info.country = text_member(value, "country");
  info.countryCode = text_member(value, "countryCode");
  info.city = text_member(value, "city");
  info.timezone = text_member(value, "timezone");
  return info;
}

}  // namespace kestrilo
