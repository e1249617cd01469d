#pragma once
// The process's start: pending deep link, the shell application with its state and plugins,
// the context built on its own thread, then the main loop.

#include <cstddef>

#include "kestrilo/shell/context.hpp"

namespace kestrilo {

inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
inline constexpr int CONTEXT_PANIC_EXIT_CODE = 101;

// Builds the application context from the compiled-in configuration and the embedded files.
shell::Result<shell::Context> generate_context(const shell::EmbeddedAssets& assets);

// Does not return: the process ends with the main loop (or with code 101 on a fatal error).
[[noreturn]] void run();

}  // namespace kestrilo
