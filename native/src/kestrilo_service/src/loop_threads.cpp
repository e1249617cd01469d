// A check's queries spread over a few event loops, one per core at most, each on a thread of
// its own with its own multi handles, epoll set and c-ares channel (query_loop.hpp). Each loop
// takes the next query from a cursor the loops share and starts it in quick turns, until all
// run, unless this machine cannot hold that many; then as many run as the descriptor budget
// allows, and the next starts as each ends.
#include "check_state.hpp"
#include "curl_transfer.hpp"
#include "huge_pages.hpp"
#include "kestrilo/checking/ip_info.hpp"
#include "open_file_limit.hpp"
#include "query_loop.hpp"

#include <sched.h>

#include <algorithm>
#include <latch>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrilo {
namespace {

// Descriptors kept free for the rest of the process (the window, other checks, logs).
constexpr std::size_t kReservedDescriptors = 256;
// A loop costs a thread, an epoll set, a c-ares channel and its multi handles: fewer queries
// than this share one, and a loop is worth it only with this many descriptors to use.
constexpr std::size_t kQueriesPerLoop = 128;
constexpr std::size_t kDescriptorsPerLoop = 64;

// Cores this process may run on.
std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

void fetch_ip_info_each(const std::vector<IpQuery>& queries, const QueryOptions& options,
                        const IpAnswerSink& sink) {
  if (queries.empty()) return;
  ensure_curl_ready();
  grow_heap_in_large_steps();
  const std::size_t free_now = free_file_descriptors();
  const std::size_t budget = free_now > kReservedDescriptors ? free_now - kReservedDescriptors : 1;
  CheckState check(queries, options, sink, budget);
  const std::size_t loops = std::clamp<std::size_t>(
      std::min({usable_cores(), (queries.size() + kQueriesPerLoop - 1) / kQueriesPerLoop,
                budget / kDescriptorsPerLoop}),
      1, usable_cores());
  // Every loop runs on a new thread, whose heap the C library makes when it first allocates:
  // made whole while the loops start, such a heap takes huge pages throughout, where the
  // calling thread's heap grew as it came. A thread that cannot be made leaves its share to the
  // loops there are; with none, the calling thread runs the one loop.
  std::vector<std::thread> threads;
  {
    const WholeThreadHeaps whole_heaps;
    std::latch heaps_ready(static_cast<std::ptrdiff_t>(loops));
    for (std::size_t k = 0; k < loops; ++k) {
      try {
        threads.emplace_back(
            [&check, &heaps_ready, loops] { run_query_loop(check, loops, &heaps_ready); });
      } catch (const std::system_error&) {
        break;
      }
    }
    heaps_ready.count_down(static_cast<std::ptrdiff_t>(loops - threads.size()));
    heaps_ready.wait();
  }
  if (threads.empty()) run_query_loop(check, 1);
  for (std::thread& thread : threads) thread.join();
  check.fail_unanswered();
  return_free_heap();
}

std::vector<IpInfo> fetch_ip_info_all(const std::vector<IpQuery>& queries,
                                      const QueryOptions& options) {
  std::vector<IpInfo> answers(queries.size());
  fetch_ip_info_each(queries, options, [&answers](std::size_t query, IpInfo answer) {
    answers[query] = std::move(answer);
  });
  return answers;
}

}  // namespace kestrilo
