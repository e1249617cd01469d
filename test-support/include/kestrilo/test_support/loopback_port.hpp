// TCP ports on 127.0.0.1 for servers that a test starts (POSIX). Ports are picked at run time:
// other programs on the machine may hold any fixed one.
#pragma once

#include <chrono>

namespace kestrilo::test {

// A port that nothing listens on at the moment of asking. Throws std::runtime_error when the
// system gives none.
int free_loopback_port();

// Waits until something accepts connections on the port: whether it did within `limit`.
bool wait_for_loopback_port(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kestrilo::test
