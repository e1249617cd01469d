/*
 * Counts every local fault under one lock, and writes a line only for the first fault of each
 * `where`.
 */
#include "local_faults.hpp"

#include <cstdio>
#include <mutex>
#include <set>

namespace kestrilo {
namespace {

std::mutex faults_lock;
std::set<std::string, std::less<>> faults_seen;
std::size_t faults_count = 0;

}  // namespace

void note_local_fault(std::string_view where, std::string_view code, std::string_view text) {
  const std::lock_guard lock(faults_lock);
  ++faults_count;
  // The count grows even for a kind already written; only the line is skipped.
  if (!faults_seen.emplace(where).second) return;
  std::fprintf(stderr, "checking engine: %.*s failed: %.*s (%.*s)\n",
               static_cast<int>(where.size()), where.data(), static_cast<int>(code.size()),
               code.data(), static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

std::size_t local_faults_noted() {
  const std::lock_guard lock(faults_lock);
  return faults_count;
}

}  // namespace kestrilo
