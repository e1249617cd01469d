#include "huge_pages.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#if defined(__linux__)
#include <malloc.h>
#include <sys/mman.h>
#endif

namespace kestrilo {
namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
// Linux's advice to make a range huge pages at once (since 6.1), which the C library's headers
// may not name yet; an older kernel refuses it, and nothing changes.
constexpr int kCollapse = 25;

void advise_range(std::uintptr_t begin, std::uintptr_t end) {
  begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
  end &= ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
#endif

}  // namespace

void advise_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  advise_range(begin, begin + bytes);
#endif
}

#if defined(__GLIBC__)
namespace {
// Room a heap is given beyond what it needs when it grows.
constexpr int kTopPad = 16 * 1024 * 1024;
// The C library gives a thread's heap at most this much (64 MiB on 64-bit systems); a heap made
// with this much room is made whole: readable and writable at once, rather than a few pages
// at a time as it fills. Only a mapping that changes no more can take huge pages throughout:
// each growth of a part-grown heap moves the end of its mapping, and the pages at that end are
// small ones for good.
constexpr int kWholeHeap = 64 * 1024 * 1024;

std::mutex whole_heaps_mutex;
int whole_heaps_wanted = 0;
}  // namespace
#endif

void grow_heap_in_large_steps() {
#if defined(__GLIBC__)
  // Each growth of a heap is a system call and a change of the mappings; libcurl's many small
  // allocations would otherwise grow it a few pages at a time.
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard lock(whole_heaps_mutex);
    if (whole_heaps_wanted == 0) mallopt(M_TOP_PAD, kTopPad);
  });
#endif
}

WholeThreadHeaps::WholeThreadHeaps() {
#if defined(__GLIBC__)
  std::lock_guard lock(whole_heaps_mutex);
  if (whole_heaps_wanted++ == 0) mallopt(M_TOP_PAD, kWholeHeap);
#endif
}

WholeThreadHeaps::~WholeThreadHeaps() {
#if defined(__GLIBC__)
  // The room goes back to its usual size: with a whole heap's room, a heap would keep all it
  // ever held instead of giving back what is free at its end.
  std::lock_guard lock(whole_heaps_mutex);
  if (--whole_heaps_wanted == 0) mallopt(M_TOP_PAD, kTopPad);
#endif
}

void advise_huge_pages_for_this_threads_heap() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // The thread's heap is the anonymous mapping that holds a block it allocates, with the room
  // the C library reserved for it right after (mapped without access until the heap grows).
  void* probe = std::malloc(64);
  if (probe == nullptr) return;
  const auto address = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  char line[512];
  std::uintptr_t begin = 0, end = 0;
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long from = 0, to = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%lx-%lx %7s", &from, &to, perms) != 3) continue;
    if (end != 0) {
      // The reserved rest of the heap follows directly, without access.
      if (from == end && perms[0] == '-' && perms[1] == '-') end = to;
      break;
    }
    if (address >= from && address < to) {
      begin = from;
      end = to;
    }
  }
  std::fclose(maps);
  if (end <= begin) return;
  advise_range(begin, end);
  // The C library wrote the heap's first pages (its own records, the first blocks) before the
  // advice could be given, and the span of a huge page that holds small pages goes on taking
  // small ones, a fault for each: some 500 a heap, where a huge page costs one. Made a huge
  // page now, that span faults no more.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  if (first + kHugePage <= end) madvise(reinterpret_cast<void*>(first), kHugePage, kCollapse);
#endif
}

void return_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kestrilo
