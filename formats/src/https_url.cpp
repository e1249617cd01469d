#include "kestrilo/formats/https_url.hpp"

#include <cstddef>

namespace kestrilo::formats {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 pchar without the percent sign: unreserved, sub-delims, ":" and "@".
bool is_plain_pchar(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  for (const char allowed : std::string_view("-._~!$&'()*+,;=:@")) {
    if (c == allowed) return true;
  }
  return false;
}

// Path, query or fragment: pchars, percent-encoded octets and the separators `extra`.
bool is_uri_part(std::string_view part, std::string_view extra) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      // A "%" needs two more bytes after it, so "%4" at the end of a part fails because i + 2
      // equals the size; "%41" passes and the index skips both digits.
      if (i + 2 >= part.size() || !is_hex(part[i + 1]) || !is_hex(part[i + 2])) return false;
      i += 2;
    } else if (!is_plain_pchar(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_host_name(std::string_view host) {
  // Only one trailing dot is dropped, so "example.com." passes while "." becomes empty and "a.."
  // keeps an empty last label; both are refused.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (is_alpha(c) || is_digit(c) || c == '-' || c == '_') {
      ++label;
    } else {
      return false;
    }
  }
  // The last label must be non-empty too; an empty label anywhere else is caught at its dot.
  return label > 0;
}

// "[...]": hexadecimal digits, colons and the dots of an embedded IPv4 address.
bool is_ip_literal(std::string_view host) {
  // "[::]" is the shortest form that can pass. Only the characters and at least one colon inside
  // the brackets are checked, not how the groups are arranged.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  const std::string_view inside = host.substr(1, host.size() - 2);
  if (inside.find(':') == std::string_view::npos) return false;
  for (const char c : inside) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  return true;
}

bool is_port(std::string_view port) {
  // Capping the length at five digits keeps the sum far below unsigned overflow. Leading zeros are
  // allowed, so "00080" is 80, while "00000" and "65536" fail the range check.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool is_authority(std::string_view authority) {
  // An "@" anywhere in the authority refuses it, so user information never reaches the host
  // checks.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    // After "]" there may be nothing, or a colon and a valid port; "[::1]x" and "[::1]:" are
    // refused.
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return false;
    return is_ip_literal(host);
  }
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    if (!is_port(authority.substr(colon + 1))) return false;
  }
  return is_host_name(host);
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool is_https_url(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (text.size() <= scheme.size() || !equals_ignoring_case(text.substr(0, scheme.size()), scheme))
    return false;
  std::string_view rest = text.substr(scheme.size());
  // When none of "/?#" occurs, npos makes the substring the whole rest, and a URL without a path
  // ends here.
  const std::size_t authority_end = rest.find_first_of("/?#");
  if (!is_authority(rest.substr(0, authority_end))) return false;
  if (authority_end == std::string_view::npos) return true;
  rest = rest.substr(authority_end);

  std::string_view fragment;
  // The fragment is cut first because it may hold "?". A second "#" stays inside the fragment,
  // where it is not an allowed character.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  return is_uri_part(rest, "/") && is_uri_part(query, "/?") && is_uri_part(fragment, "/?");
}

}  // namespace kestrilo::formats
