/*
 * Formats getloadavg's three averages to two decimals, or gives "load ?" unless all three come
 * back.
 */
#include "kestrilo/test_support/load_average.hpp"

#include <cstdio>
#include <cstdlib>

namespace kestrilo::test {

std::string load_average_text() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "load ?";
  char text[64];
  std::snprintf(text, sizeof text, "load %.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

}  // namespace kestrilo::test
