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
void advise_range(std::uintptr_t begin, std::uintptr_t end) {
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  begin = (begin + kHuge - 1) & ~(kHuge - 1);
  end &= ~(kHuge - 1);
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

void grow_heap_in_large_steps() {
#if defined(__GLIBC__)
  // Each growth of a heap is a system call and a change of the mappings; libcurl's many small
  // allocations would otherwise grow it a few pages at a time.
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_TOP_PAD, 16 * 1024 * 1024); });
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
  if (end > begin) advise_range(begin, end);
#endif
}

void return_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kestrilo
