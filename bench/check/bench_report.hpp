#pragma once
// One line of figures for bench/check/run.sh: wall and CPU seconds, peak resident memory.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace bench {

inline void report(const char* name, std::chrono::steady_clock::duration wall, long ok, long failed,
                   long baseline_kb) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  std::printf("%s wall_s=%.2f cpu_s=%.2f peak_kb=%ld baseline_kb=%ld ok=%ld failed=%ld\n", name,
              std::chrono::duration<double>(wall).count(), cpu, usage.ru_maxrss, baseline_kb, ok,
              failed);
}

inline long peak_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace bench
