#include "run.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app_plugins.hpp"
#include "deep_link.hpp"
#include "dispatcher.hpp"
#include "kestrilo/config/app_config.hpp"
#include "kestrilo/platform/thread.hpp"
#include "setup.hpp"

namespace kestrilo {

const shell::EmbeddedAssets& embedded_assets();  // generated from the front end's build

namespace {

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  // Detached tasks may still run; the process ends here without waiting for them.
  std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(CONTEXT_PANIC_EXIT_CODE);
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
shell::Context context_on_own_thread(const shell::EmbeddedAssets& assets) {
  std::string failure;
  try {
    auto built = platform::run_on_new_thread("gen-context", CONTEXT_THREAD_STACK,
                                             [&] { return generate_context(assets); });
    if (!built) fatal("unable to create thread with 8MiB stack: " + built.error().text());
    if (*built) return std::move(*built).value();
    failure = built->error().message;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  fatal("the generated application context failed during its creation: " + failure);
}

}  // namespace

shell::Result<shell::Context> generate_context(const shell::EmbeddedAssets& assets) {
  return config::build_context(assets);
}

void run() {
  std::vector<std::string> args = shell::process_arguments();
  std::optional<std::string> pending = find_deep_link(args);

  shell::BackendOptions backend_options;
  for (const auto& arg : args) {
    if (arg == "--automation") backend_options.automation = true;
  }

  shell::Builder builder;
  builder.arguments(std::move(args)).backend(shell::make_default_backend(backend_options));
  builder.manage(DeepLinkState(std::move(pending)));
  add_plugins(builder);
  builder.setup(on_setup);
  builder.invoke_handler(dispatch_command);

  shell::Context context = context_on_own_thread(embedded_assets());
  auto app = builder.build(std::move(context));
  if (!app) fatal("error while running the application: " + app.error().message);
  auto code = app->run();
  if (!code) fatal("error while running the application: " + code.error().message);
  // The process ends with the loop, the application still built: taking it down would wait
  // for the tasks still in flight (a check waits up to its time limit), which are detached and
  // end with the process. What must outlive the loop has been written by then.
  end_process(*code);
}

}  // namespace kestrilo
