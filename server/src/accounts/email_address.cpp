/*
 * Validates and normalizes an e-mail address. It trims surrounding blanks, caps the length at 254
 * and splits at the last '@'. The local part must be non-empty dot-separated runs of allowed
 * characters, and the domain must be host-name labels. The whole text is then lower-cased.
 */
#include "accounts/email_address.hpp"

#include <cctype>
#include <cstring>

namespace kestrilo::accounts {
namespace {

constexpr std::size_t kMaxAddress = 254;
constexpr std::size_t kMaxLocalPart = 64;
constexpr std::size_t kMaxLabel = 63;

bool local_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+/=?^_`{|}~-", c);
}

bool valid_local_part(std::string_view local) {
  if (local.empty() || local.size() > kMaxLocalPart) return false;
  bool piece_empty = true;
  for (char c : local) {
    if (c == '.') {
      if (piece_empty) return false;
      piece_empty = true;
    } else if (local_char(c) && c != '\0') {
      piece_empty = false;
    } else {
      return false;
    }
  }
  return !piece_empty;
}

bool valid_domain(std::string_view domain) {
  if (domain.empty()) return false;
  std::size_t start = 0;
  // Each pass takes the text up to the next dot. A leading, trailing or doubled dot gives an empty
  // label and fails, as in "a..b" or "a.b.".
  while (start <= domain.size()) {
    std::size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    const std::string_view label = domain.substr(start, end - start);
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> normalized_email_address(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (text.size() > kMaxAddress) return std::nullopt;
  // The split is at the last '@'. Any earlier '@' falls in the local part, where it is not an
  // allowed character.
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  if (!valid_local_part(text.substr(0, at)) || !valid_domain(text.substr(at + 1))) {
    return std::nullopt;
  }
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace kestrilo::accounts
