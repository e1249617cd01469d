#include "origin.hpp"

#include <charconv>
#include <cstdint>

namespace kestrilo::shell::gtk {
namespace {

// Read by hand rather than with a URI parser: the addresses come from the web view, already in
// their canonical form, and a stray "%" in the path, query or fragment ("/faq?q=100%") is part
// of an address the page may show, not a reason to refuse it. Only what makes the origin is
// looked at; a scheme, host or port that cannot be one makes the answer empty.

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A scheme: a letter, then letters, digits, "+", "-" and ".".
bool is_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) return false;
  for (char c : text) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// A host as the web view writes it: no blank, control character, backslash or delimiter.
bool is_host(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '\\' || c == '/' || c == '?' || c == '#' || c == '@') {
      return false;
    }
  }
  return true;
}

// The port's digits as a number up to 65535 (0 for none), or -1 when they are no port.
int port_number(std::string_view digits) {
  if (digits.empty()) return 0;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value > 65535) return -1;
  return static_cast<int>(value);
}

}  // namespace

std::string origin_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || !is_scheme(uri.substr(0, colon))) return {};
  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return {};  // about:blank, data:, mailto: have no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // user and password are not part of the origin
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {  // an IPv6 address keeps its brackets
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return {};
    if (!after.empty()) port = after.substr(1);
  } else if (const auto separator = authority.find(':'); separator != std::string_view::npos) {
    host = authority.substr(0, separator);
    port = authority.substr(separator + 1);
  }
  const int number = port_number(port);
  if (!is_host(host) || number < 0) return {};
  std::string origin = lowered(uri.substr(0, colon)) + "://" + lowered(host);
  if (!port.empty()) origin += ':' + std::to_string(number);
  return origin;
}

std::string raw_path_of(std::string_view uri) {
  // The path is kept as written: the asset rules decode its escapes themselves.
  std::string_view rest = uri.substr(0, uri.find('#'));
  if (const auto authority = rest.find("://"); authority != std::string_view::npos) {
    rest.remove_prefix(authority + 3);
    const auto path = rest.find_first_of("/?");
    rest = path == std::string_view::npos ? std::string_view() : rest.substr(path);
  }
  std::string out(rest);
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

}  // namespace kestrilo::shell::gtk
