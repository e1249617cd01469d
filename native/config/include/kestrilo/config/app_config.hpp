#pragma once
// The application's build-time configuration: identity, window "main", plugin settings, where
// the page comes from, and the grant. Compiled in; nothing is read at run time.

#include <string_view>

#include "kestrilo/shell/context.hpp"
#include "kestrilo/shell/result.hpp"

namespace kestrilo::config {

inline constexpr std::string_view kMainWindow = "main";

// Builds the application context from the compiled-in configuration and the embedded files.
// Fails only when a compiled-in value does not parse.
shell::Result<shell::Context> build_context(const shell::EmbeddedAssets& assets);

// The capability file capabilities/default.json, as compiled in.
std::string_view default_capability() noexcept;
// The default window icon: the application emblem, 128 by 128 RGBA, compiled in from
// icons/window-icon.rgba (the same rendering as the bundle icons).
shell::IconRgba default_window_icon();
// True in a development build (the page comes from the development server).
bool is_dev_build() noexcept;

}  // namespace kestrilo::config
