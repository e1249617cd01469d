#pragma once

#include <cstddef>

namespace kestrilo {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages.
// Worth it only for large, freshly allocated and not yet touched buffers, where it turns
// hundreds of thousands of page faults into a few hundred. A hint: failure changes nothing.
void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace kestrilo
