#include "kestrilo/platform/console.hpp"

namespace kestrilo::platform {

// Windows reports a write to a closed pipe as an error of the write alone.
BrokenPipeGuard::BrokenPipeGuard() = default;
BrokenPipeGuard::~BrokenPipeGuard() = default;

}  // namespace kestrilo::platform
