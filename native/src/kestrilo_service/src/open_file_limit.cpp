/*
 * Reads and raises this process's limit on open files, and reckons how many more descriptors it
 * may open by counting those open now under /proc/self/fd.
 */
#include "open_file_limit.hpp"

#include <dirent.h>
#include <sys/resource.h>

namespace kestrilo {
namespace {

// Descriptors open now, counted from /proc/self/fd; a guess where that is not available.
std::size_t open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 64;
  std::size_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips the "." and ".." entries; the descriptor opendir holds while reading is among those
    // counted.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  // Does nothing when getrlimit fails or the soft limit already equals the hard one; setrlimit's
  // result goes unchecked.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t free_file_descriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const std::size_t open = open_descriptors();
  // An unlimited soft limit counts as 2^20, so with 300 open the answer is 1048276.
  const std::size_t soft = limit.rlim_cur == RLIM_INFINITY
                               ? std::size_t{1} << 20
                               : static_cast<std::size_t>(limit.rlim_cur);
  // More open than the soft limit allows yields zero rather than a wrapped-around count.
  return soft > open ? soft - open : 0;
}

}  // namespace kestrilo
