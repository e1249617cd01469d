#pragma once

// One event loop of a check, on a thread of its own: an epoll set that watches the transfers'
// sockets and the name lookups', and the turn that moves every query of the loop on. Private to
// the engine.

#include "check_state.hpp"

#include <cstddef>
#include <latch>

namespace kestrilo {

// Runs one loop of `loops` in the check until no query is left to it. `heap_ready`, when
// given, learns once this thread's heap has been made and advised.
void run_query_loop(CheckState& check, std::size_t loops, std::latch* heap_ready = nullptr);

}  // namespace kestrilo
