#pragma once

#include <chrono>
#include <cstddef>

namespace kestrilo::online {

// The bounds every connection lives within. These defaults are what the service runs with
// unless its configuration file says otherwise ("limits" section); the start-up log line
// repeats the values in force.
struct ConnectionLimits {
  // Largest request body accepted; a larger one is answered 413 and the connection closed.
  std::size_t body_bytes = 64 * 1024;
  // Largest request line plus header block; larger is answered 431.
  std::size_t header_bytes = 16 * 1024;
  // A whole request (headers and body) must arrive within this time once its first byte has.
  std::chrono::seconds read_timeout{15};
  // Writing one response must finish within this time.
  std::chrono::seconds write_timeout{30};
  // A kept-alive connection with no request under way is closed after this time.
  std::chrono::seconds idle_timeout{60};
  // Requests read ahead of their answers on one connection (HTTP/1.1 pipelining); reading
  // pauses while this many answers are queued.
  std::size_t pipeline_limit = 8;
  // Connections open at once; further ones are accepted and closed at once.
  std::size_t max_connections = 16384;
};

}  // namespace kestrilo::online
