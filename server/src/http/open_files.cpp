#include "http/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace kestrilo::online {

namespace {

// Descriptors kept apart from connections: database connections replaced after a loss, mail
// files, one package file for each download under way, and the moments between a close and
// the kernel's release. An eighth of the limit, and never fewer than this.
constexpr std::uint64_t kMinimumReserve = 64;

std::uint64_t kernel_ceiling() {
  std::uint64_t value = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> value;
  return value ? value : 1024 * 1024;
}

}  // namespace

OpenFileLimit raise_open_file_limit() {
  OpenFileLimit result;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return result;
  result.before = result.soft = limit.rlim_cur;
  result.hard = limit.rlim_max == RLIM_INFINITY ? kernel_ceiling() : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < result.hard) {
    rlimit raised = limit;
    raised.rlim_cur = result.hard;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) result.soft = result.hard;
  }
  return result;
}

std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return ec ? 0 : count;
}

std::size_t connection_cap(std::size_t configured, std::uint64_t limit, std::size_t in_use) {
  const std::uint64_t reserve = std::max(kMinimumReserve, limit / 8);
  const std::uint64_t room = limit > in_use + reserve ? limit - in_use - reserve : 1;
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(configured, room)));
}

}  // namespace kestrilo::online
