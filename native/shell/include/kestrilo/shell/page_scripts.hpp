#pragma once
// The page scripts of the shell (scripts/<name>.js, compiled in by the build): "bridge" (the
// page side of bridge_protocol.hpp), "opener" (links that open a new window go to the system
// handler) and "dialog" (alert and confirm as native dialogs). Empty when no such script exists.

#include <string_view>

namespace kestrilo::shell {

std::string_view page_script(std::string_view name) noexcept;

}  // namespace kestrilo::shell
