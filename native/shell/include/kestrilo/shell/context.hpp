#pragma once
// The application context: everything the shell needs to know about the application, fixed at
// build time and built once per process (native/config builds it), read-only afterwards.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrilo/shell/assets.hpp"
#include "kestrilo/shell/permissions.hpp"
#include "kestrilo/shell/window_backend.hpp"

namespace kestrilo::shell {

struct PackageInfo {
  std::string product_name;  // "Kestrilo"
  std::string version;       // "1.4.0"
  std::string package_name;  // "kestrilo-app"
  std::string authors;
  std::string description;
};

struct Config {
  std::string identifier;             // "com.orvalis.kestrilo"
  std::vector<WindowConfig> windows;  // created at start, in order (url and scripts filled
                                      // in by the application)
  // Where the page comes from: the embedded files, or the development server.
  bool dev_build = false;
  std::string dev_url;        // "http://localhost:1420"
  std::string frontend_dist;  // "../dist/kestrilo-app/browser" (informational)
  std::vector<std::string> bundle_icons;
  // Plugin settings by plugin name ({"deep-link": {"desktop": {"schemes": ["kestrilo"]}}}).
  nlohmann::json plugins = nlohmann::json::object();
};

struct Context {
  Config config;
  PackageInfo package;
  PermissionAuthority authority;
  const EmbeddedAssets* assets = nullptr;  // static storage
  std::optional<IconRgba> default_icon;
};

}  // namespace kestrilo::shell
