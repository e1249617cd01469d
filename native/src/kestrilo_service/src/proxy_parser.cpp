#include "kestrilo/checking/proxy_parser.hpp"

#include "huge_pages.hpp"
#include "kestrilo/checking/session_id.hpp"
#include "unicode_classes.hpp"

#include <cstring>

// The line forms are matched by hand rather than by a regular-expression engine: every group
// of the forms is either a maximal run of one class that cannot contain the separator after it,
// or the rest of the line, so each form is decided by a single left-to-right scan (plus one
// search for the last '@' in the URL form). That gives exactly the leftmost-first greedy
// result of a backtracking engine, in time linear in the line's length, with the Unicode
// classes taken from ICU's character properties.

namespace kestrilo {
namespace {

using unicode::decode_utf8;

bool is_host_char(char32_t c) { return c == '.' || c == '-' || unicode::is_word(c); }

// End of the maximal run of code points from `pos` that satisfy `in_class`.
template <typename Pred>
std::size_t run_end(std::string_view line, std::size_t pos, Pred in_class) {
  while (pos < line.size()) {
    const auto c = static_cast<unsigned char>(line[pos]);
    if (c < 0x80) {
      if (!in_class(static_cast<char32_t>(c))) break;
      ++pos;
      continue;
    }
    const auto decoded = decode_utf8(line, pos);
    if (!in_class(decoded.code_point)) break;
    pos += decoded.length;
  }
  return pos;
}

bool at(std::string_view line, std::size_t pos, char c) {
  return pos < line.size() && line[pos] == c;
}

// Bytes of one White_Space character at the end of `text`, or 0.
std::size_t trailing_white_space(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const auto decoded = decode_utf8(text, text.size() - length);
    if (decoded.length == length && unicode::is_white_space(decoded.code_point)) return length;
  }
  return 0;
}

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto decoded = decode_utf8(text, begin);
    if (!unicode::is_white_space(decoded.code_point)) break;
    begin += decoded.length;
  }
  text.remove_prefix(begin);
  while (std::size_t length = trailing_white_space(text)) text.remove_suffix(length);
  return std::string(text);
}

struct Match {
  std::string_view type;
  std::string_view host;
  std::string_view port;
  bool has_credentials = false;
  std::string_view username;
  std::string_view password;
};

// Forms 1, 2 and 4: host ":" port, then ":" or "@" with user ":" password, or the end.
bool match_host_port_forms(std::string_view line, Match& m) {
  const std::size_t host_end = run_end(line, 0, is_host_char);
  if (host_end == 0 || !at(line, host_end, ':')) return false;
  const std::size_t port_end = run_end(line, host_end + 1, unicode::is_digit);
  if (port_end == host_end + 1) return false;
  m.type = "http";
  m.host = line.substr(0, host_end);
  m.port = line.substr(host_end + 1, port_end - host_end - 1);
  if (port_end == line.size()) return true;  // form 4
  if (line[port_end] != ':' && line[port_end] != '@') return false;
  const std::size_t user_end = run_end(line, port_end + 1, is_host_char);
  if (user_end == port_end + 1 || !at(line, user_end, ':')) return false;
  m.has_credentials = true;
  m.username = line.substr(port_end + 1, user_end - port_end - 1);
  m.password = line.substr(user_end + 1);
  return true;
}

// host ":" port running exactly to the end of the line, from `pos`.
bool match_host_port_tail(std::string_view line, std::size_t pos, Match& m) {
  const std::size_t host_end = run_end(line, pos, is_host_char);
  if (host_end == pos || !at(line, host_end, ':')) return false;
  const std::size_t port_end = run_end(line, host_end + 1, unicode::is_digit);
  if (port_end == host_end + 1 || port_end != line.size()) return false;
  m.host = line.substr(pos, host_end - pos);
  m.port = line.substr(host_end + 1);
  return true;
}

// Form 3, scheme "://" user ":" password "@" host ":" port, and after it the same without
// credentials. The password runs to the last '@', since host and port cannot hold one.
bool match_url_forms(std::string_view line, Match& m) {
  const std::size_t scheme_end = run_end(line, 0, unicode::is_word);
  if (scheme_end == 0 || line.substr(scheme_end, 3) != "://") return false;
  m.type = line.substr(0, scheme_end);
  const std::size_t user_begin = scheme_end + 3;
  const std::size_t user_end = run_end(line, user_begin, is_host_char);
  if (user_end == user_begin || !at(line, user_end, ':')) return false;
  const std::size_t last_at = line.rfind('@');
  if (last_at != std::string_view::npos && last_at > user_end) {
    if (match_host_port_tail(line, last_at + 1, m)) {
      m.has_credentials = true;
      m.username = line.substr(user_begin, user_end - user_begin);
      m.password = line.substr(user_end + 1, last_at - user_end - 1);
      return true;
    }
  }
  // Without credentials: the part before the colon is the host.
  const std::size_t port_end = run_end(line, user_end + 1, unicode::is_digit);
  if (port_end == user_end + 1 || port_end != line.size()) return false;
  m.host = line.substr(user_begin, user_end - user_begin);
  m.port = line.substr(user_end + 1);
  return true;
}

}  // namespace

ProxyInfo parse_proxy_line(std::string_view line) {
  ProxyInfo entry;
  entry.uri = std::string(line);
  Match m;
  // No group of any form can hold a line feed, so a line with one matches nothing.
  const bool matched = std::memchr(line.data(), '\n', line.size()) == nullptr &&
                       (match_host_port_forms(line, m) || match_url_forms(line, m));
  if (!matched) {
    entry.type = "unknown";
    return entry;
  }
  entry.type = std::string(m.type);
  // Only the password group can hold white space; the others are runs of [\w.-] or \d.
  entry.host = std::string(m.host);
  entry.port = std::string(m.port);
  if (m.has_credentials) {
    entry.username = std::string(m.username);
    entry.password = trim_white_space(m.password);
  }
  entry.valid = true;
  return entry;
}

std::vector<ProxyInfo> parse_proxy_list(const std::vector<std::string>& lines) {
  std::vector<ProxyInfo> entries;
  entries.reserve(lines.size());
  advise_huge_pages(entries.data(), lines.size() * sizeof(ProxyInfo));
  for (const auto& line : lines) {
    entries.push_back(parse_proxy_line(line));
    entries.back().session_id = generate_session_id();
  }
  return entries;
}

}  // namespace kestrilo
