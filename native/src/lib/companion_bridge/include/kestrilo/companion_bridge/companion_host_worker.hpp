#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>

#include <nlohmann/json.hpp>

#include "kestrilo/companion_bridge/host_stream.hpp"
#include "kestrilo/platform/error.hpp"

namespace kestrilo {

inline constexpr std::string_view COMPANION_HOST_EXECUTABLE = "KestriloHost.exe";

// What the worker needs of the desktop shell.
struct CompanionHostShell {
  // The resource folder; its error text goes into "Failed to get resource dir: ".
  std::function<platform::Result<std::filesystem::path>()> resource_dir;
  // Emits "proxy-progress" with the payload to every listener; its result is ignored.
  std::function<void(nlohmann::json payload)> emit_progress;
};

// The body of the companion host route's thread: starts <resource folder>/assets/
// KestriloHost.exe with piped standard input and output, sends `message` as one frame, closes
// the host's input and relays every reply frame holding one JSON value until the host's output
// ends. Writes the size line to `out` and its failures to `err`. Never waits for the host, never
// stops it and sets no time limit.
void companion_host_worker(HostMessage message, const CompanionHostShell& shell, std::ostream& out,
                           std::ostream& err);

}  // namespace kestrilo
