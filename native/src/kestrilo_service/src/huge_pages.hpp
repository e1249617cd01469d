#pragma once

#include <cstddef>

namespace kestrilo {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages.
// Worth it only for large, freshly allocated and not yet touched buffers, where it turns
// hundreds of thousands of page faults into a few hundred. A hint: failure changes nothing.
void advise_huge_pages(void* data, std::size_t bytes);

// The heap of a check's event loop, where libcurl makes some hundred small allocations for
// every transfer, thousands of transfers at once. Where the C library allows it: the heap
// grows in large steps (once per process), the calling thread's part of the heap (its
// mapping and the room reserved after it) takes huge pages, and what is free goes back to the
// system once a check has ended. Hints, each of them: failure changes nothing.
void grow_heap_in_large_steps();
void advise_huge_pages_for_this_threads_heap();
void return_free_heap();

// While one exists, a thread that allocates for the first time, and so gets a heap of its own,
// gets it whole (the C library's largest thread heap, readable and writable at once), so that
// advise_huge_pages_for_this_threads_heap can give all of it huge pages. Untouched room costs
// no memory. Meant to live while a check's loop threads start; several may exist at once.
class WholeThreadHeaps {
 public:
  WholeThreadHeaps();
  ~WholeThreadHeaps();
  WholeThreadHeaps(const WholeThreadHeaps&) = delete;
  WholeThreadHeaps& operator=(const WholeThreadHeaps&) = delete;
};

}  // namespace kestrilo
