#pragma once
// One line of a checker's own figures for bench/check/run.sh: wall and CPU seconds, peak
// resident memory, and the memory and descriptors held before the check began. The most
// descriptors open at once are counted from outside the process (bench/check/fixtures.sh).

#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace bench {

inline long open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  long count = 0;
  while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count - 1;  // the folder's own descriptor
}

inline long peak_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// What the process holds before its check: taken once, outside the measured time.
struct Baseline {
  long kb = peak_kb();
  long descriptors = open_descriptors();
};

inline void report(const char* name, std::chrono::steady_clock::duration wall, long ok, long failed,
                   const Baseline& baseline) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  std::printf(
      "%s wall_s=%.2f cpu_s=%.2f peak_kb=%ld baseline_kb=%ld baseline_fds=%ld ok=%ld "
      "failed=%ld\n",
      name, std::chrono::duration<double>(wall).count(), cpu, usage.ru_maxrss, baseline.kb,
      baseline.descriptors, ok, failed);
  std::fflush(stdout);
}

}  // namespace bench
