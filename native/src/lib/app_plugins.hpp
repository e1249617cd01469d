#pragma once
// The shell plugins of the application, as start-up registers them.

#include "kestrilo/shell/builder.hpp"

namespace kestrilo {

// Adds the eight plugins in their order: single-instance guard (with on_second_instance), deep
// links, dialogs, file system, opener, key-value store, updater, process control.
void add_plugins(shell::Builder& builder);

}  // namespace kestrilo
