/*
 * Builds the application's shell context from compiled-in build settings. First, the version is
 * checked for the shape of a semantic version and the development server URL is reduced to its
 * origin; either failure stops the build before anything is filled in. Next come the package
 * details, the single main window, the bundle icons and the plugin settings. A permission
 * authority is then made from the compiled-in capability for the local origins, window labels are
 * checked, and the embedded assets and window icon are attached last.
 */
#include "kestrilo/config/app_config.hpp"

#include <cctype>

#include "kestrilo/build_settings/build_settings.hpp"
#include "kestrilo/icons/window_icon.hpp"
#include "kestrilo/shell/bridge_protocol.hpp"

namespace kestrilo::config {
namespace {

namespace bs = build_settings;

// Checks only the three numeric parts. Each must be one or more digits with no leading zero, the
// parts are separated by dots, and after the third the text must end or go on with '-' or '+',
// whose tail is not examined. "1.5.0-beta.1" passes; "1.4" fails for want of a second dot, and
// "01.4.0" fails for its leading zero.
bool parses_as_semver(std::string_view v) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 3) {
    std::size_t start = i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
    // An empty part fails here, and so does any part longer than one digit that starts with '0'; a
    // lone "0" is allowed.
    if (i == start || (i - start > 1 && v[start] == '0')) return false;
    ++parts;
    if (parts < 3) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
  }
  // "1.4.0x" fails here, since 'x' is neither the end, '-' nor '+'.
  return i == v.size() || v[i] == '-' || v[i] == '+';
}

// "http://localhost:1420" -> "http://localhost:1420" (scheme, host and port; no path).
shell::Result<std::string> url_origin(std::string_view url) {
  // The scheme must not be empty, so "://host" is refused. The host ends at the first '/', '?' or
  // '#' after "://", or at the end of the text when there is none.
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return shell::Error::invalid_argument("not a URL: " + std::string(url));
  }
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string_view origin = url.substr(0, host_end);
  if (origin.size() == scheme_end + 3) {
    return shell::Error::invalid_argument("URL without a host: " + std::string(url));
  }
  return std::string(origin);
}

// The minimum size equals the initial size, so the window can be enlarged but never made smaller
// than 600 by 680.
shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = std::string(kMainWindow);
  w.title = "Kestrilo";
  w.width = 600;
  w.height = 680;
  w.min_width = 600;
  w.min_height = 680;
  w.resizable = true;
  w.maximizable = false;
  w.minimizable = false;
  w.closable = true;
  w.decorations = true;
  w.visible = true;
  w.focus = true;
  w.dark_theme = true;
  w.devtools = true;
  w.zoom_hotkeys = false;
  return w;
}

}  // namespace

bool is_dev_build() noexcept {
#ifdef KESTRILO_DEV_BUILD
  return true;
#else
  return false;
#endif
}

shell::IconRgba default_window_icon() {
  return {icons::kWindowIconWidth, icons::kWindowIconHeight, icons::window_icon_rgba()};
}

shell::Result<shell::Context> build_context(const shell::EmbeddedAssets& assets) {
  // Checked first, so a malformed version returns an error before any part of the context is
  // built.
  if (!parses_as_semver(bs::version)) {
    return shell::Error::invalid_argument("the version is not a semantic version: " +
                                          std::string(bs::version));
  }
  auto dev_origin = url_origin(bs::dev_server_url);
  // The origin is worked out in every build, so a dev server URL without a scheme or host fails
  // release builds too, although only dev builds use it.
  if (!dev_origin) return dev_origin.error();

  shell::Context context;
  context.package = {std::string(bs::product_name), std::string(bs::version),
                     std::string(bs::package_name), "you",
                     "The desktop counterpart of the Kestrilo proxy-checking browser extension "
                     "for Firefox and Chrome."};
  shell::Config& config = context.config;
  config.identifier = std::string(bs::identifier);
  config.windows.push_back(main_window());
  config.dev_build = is_dev_build();
  config.dev_url = std::string(bs::dev_server_url);
  config.frontend_dist = "../dist/kestrilo-app/browser";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.plugins = {
      {"deep-link", {{"desktop", {{"schemes", {"kestrilo"}}}}}},
      {"updater",
       {{"endpoints", {std::string(bs::update_feed_url)}},
        {"pubkey", std::string(bs::update_public_key)},
        {"windows", {{"installMode", "quiet"}}}}},
  };

  std::vector<std::string> local_origins = {std::string(shell::kLocalOrigin)};
  // Only dev builds add the dev server's origin to the origins the capability applies to.
  if (config.dev_build) local_origins.push_back(*dev_origin);
  auto authority =
      shell::PermissionAuthority::from_capability(default_capability(), std::move(local_origins));
  if (!authority) return authority.error();
  context.authority = std::move(*authority);
  for (const auto& window : config.windows) {
    // A label that does not match itself when read as a wildcard pattern is refused.
    if (!shell::wildcard_match(window.label, window.label)) {
      return shell::Error::invalid_argument("window label is not a pattern: " + window.label);
    }
  }
  // Only a pointer is kept, so the assets must outlive the returned context.
  context.assets = &assets;
  context.default_icon = default_window_icon();
  return context;
}

}  // namespace kestrilo::config
