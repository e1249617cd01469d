#pragma once
// An application on the headless backend with the real configuration and grant and the fixture
// site, for tests that drive the bridge the way a page does.

#include <filesystem>
#include <functional>
#include <memory>

#include "kestrilo/config/app_config.hpp"
#include "kestrilo/shell/app.hpp"
#include "kestrilo/shell/headless.hpp"
#include "kestrilo/shell/plugin.hpp"
#include "kestrilo/test_support/scoped_env.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::test {

const shell::EmbeddedAssets& fixture_assets();

// A private folder for one test's data, runtime and configuration folders, named by the XDG
// variables while it lives.
class TempFolders {
 public:
  TempFolders() {
    for (const char* sub : {"data", "config", "runtime"}) {
      std::filesystem::create_directories(root_ / sub);
    }
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  TempFolder root_;
  ScopedEnv data_{"XDG_DATA_HOME", (root_ / "data").string()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (root_ / "config").string()};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", (root_ / "runtime").string()};
};

using Script = std::function<void(shell::HeadlessBackend& page, const shell::AppHandle& app)>;

struct HeadlessApp {
  shell::Builder builder;
  std::vector<shell::WindowConfig> extra_windows;
  std::function<void(shell::Context&)> adjust;  // changes to the real context, for a test

  HeadlessApp() { builder.worker_threads(2).arguments({"/usr/bin/kestrilo"}); }

  // Builds and runs the application; `script` runs once the windows exist, then the loop ends.
  shell::Result<int> run(Script script) {
    auto backend = std::make_unique<shell::HeadlessBackend>();
    shell::HeadlessBackend* page = backend.get();
    builder.backend(std::move(backend));
    auto context = config::build_context(fixture_assets());
    if (!context) return context.error();
    for (auto& w : extra_windows) context->config.windows.push_back(w);
    if (adjust) adjust(*context);
    auto app = builder.build(std::move(*context));
    if (!app) return app.error();
    shell::AppHandle handle = app->handle();
    page->set_script([script = std::move(script), handle](shell::HeadlessBackend& p) {
      script(p, handle);
      p.quit(0);
    });
    return app->run();
  }
};

}  // namespace kestrilo::test
