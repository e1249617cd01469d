#pragma once

#include <cstddef>

namespace kestrilo {

// Raises the soft limit on open files to the hard limit. Idempotent; failure leaves the limit
// as it was.
void raise_open_file_limit();

// How many more descriptors this process may open now: the soft limit less those open.
std::size_t free_file_descriptors();

}  // namespace kestrilo
