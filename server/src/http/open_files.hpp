// The process's open-file limit, which every connection counts against: raised at start to
// what the system allows, and the number of connections kept below it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrilo::online {

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit the process was started with
  std::uint64_t soft = 0;    // the soft limit now
  std::uint64_t hard = 0;
};

// Raises the soft limit to the hard one (an unlimited hard limit counts as the kernel's own
// ceiling). A limit that cannot be raised stays as it was.
OpenFileLimit raise_open_file_limit();

// Descriptors the process holds now, or 0 when that cannot be told.
std::size_t open_descriptors();

// How many connections may be open at once under `limit` descriptors, `in_use` of them taken
// already: the configured number, or fewer so that the service keeps descriptors for its
// database, its mail and the package files it sends. At least one.
std::size_t connection_cap(std::size_t configured, std::uint64_t limit, std::size_t in_use);

}  // namespace kestrilo::online
