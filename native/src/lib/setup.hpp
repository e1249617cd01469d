#pragma once
// The setup hook: once per start of a first instance, on the main thread, when the event loop
// is ready and window "main" exists.

#include "kestrilo/shell/application.hpp"

namespace kestrilo {

shell::Result<void> on_setup(shell::App& app);

}  // namespace kestrilo
