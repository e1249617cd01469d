#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace kestrilo {

// `text` with the ASCII capitals made small, every other byte as it is (schemes, charset
// names and host names compare so).
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

}  // namespace kestrilo
