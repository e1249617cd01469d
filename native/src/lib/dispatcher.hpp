#pragma once
// The application's command dispatcher: its six commands by exact name.

#include "kestrilo/shell/command_request.hpp"

namespace kestrilo {

// True (handled) for the six names, false for any other; the shell then answers its
// command-not-found rejection.
bool dispatch_command(shell::CommandRequest& request);

}  // namespace kestrilo
