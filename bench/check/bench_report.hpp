#pragma once
// One line of figures for bench/check/run.sh: wall and CPU seconds, peak resident memory, and
// the most descriptors open at once beyond those open at the start (one socket per query in
// flight, for IP-literal proxies).

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace bench {

inline long open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  long count = 0;
  while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

inline long peak_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Samples the open descriptors every 100 ms while it lives.
class DescriptorSampler {
 public:
  DescriptorSampler() : baseline_(open_descriptors()), thread_([this] { sample(); }) {}
  ~DescriptorSampler() { stop(); }
  long stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return std::max(0L, most_ - baseline_);
  }

 private:
  void sample() {
    while (!done_) {
      most_ = std::max(most_.load(), open_descriptors());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  long baseline_;
  std::atomic<long> most_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

inline void report(const char* name, std::chrono::steady_clock::duration wall, long ok, long failed,
                   long baseline_kb, long most_descriptors) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  const long grown = usage.ru_maxrss - baseline_kb;
  std::printf(
      "%s wall_s=%.2f cpu_s=%.2f peak_kb=%ld baseline_kb=%ld most_sockets=%ld kb_per_socket=%.1f "
      "ok=%ld failed=%ld\n",
      name, std::chrono::duration<double>(wall).count(), cpu, usage.ru_maxrss, baseline_kb,
      most_descriptors, most_descriptors ? static_cast<double>(grown) / most_descriptors : 0.0, ok,
      failed);
}

}  // namespace bench
