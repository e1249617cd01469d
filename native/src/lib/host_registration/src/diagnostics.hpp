#pragma once

#include <ostream>
#include <string_view>

namespace kestrilo::detail {

// One diagnostics line: the pieces, a line feed, and a flush so that the line keeps its place
// among the lines of standard error. A stream that cannot be written loses the line quietly.
template <class... Pieces>
void write_line(std::ostream& out, const Pieces&... pieces) {
  (out << ... << pieces) << '\n';
  out.flush();
}

}  // namespace kestrilo::detail
