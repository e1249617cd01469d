#pragma once

// Faults of this machine or of the engine itself, never of a proxy: a libcurl option refused,
// a multi handle or an epoll set that fails. A query that meets one is retried or fails; the
// first fault of each kind in a process is written to standard error as one line, here and
// nowhere else in the engine, so that it shows once instead of once per query. Private to the
// engine.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrilo {

// `where` names the call (and its option), `code` the value it gave and `text` what that value
// means. Writes "checking engine: <where> failed: <code> (<text>)" the first time `where` fails
// in this process; thread-safe.
void note_local_fault(std::string_view where, std::string_view code, std::string_view text);

// How many faults have been noted in this process, written or not.
std::size_t local_faults_noted();

}  // namespace kestrilo
