// The machine's load, printed beside every figure a test measures, so that a figure read from a
// busy machine can be told from one read from an idle one.
#pragma once

#include <string>

namespace kestrilo::test {

// "load 0.52 0.71 0.80": the load averages over 1, 5 and 15 minutes, or "load ?" where the
// system tells none.
std::string load_average_text();

}  // namespace kestrilo::test
