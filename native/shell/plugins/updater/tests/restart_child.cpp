// A program that, running headless, has its own file replaced by another program (the system's
// true) and then restarts: the restart must start the new file, not the old image.
#include <cstdlib>
#include <filesystem>

#include "kestrilo/shell/app.hpp"
#include "kestrilo/shell/headless.hpp"
#include "program_package.hpp"
#include "test_support.hpp"

int main(int, char** argv) {
  using namespace kestrilo;
  if (std::getenv("KESTRILO_TEST_RESTARTED") != nullptr) return 3;  // the old image came back
  shell::Context context;
  context.package.version = "1.4.0";
  context.config.identifier = "com.orvalis.kestrilo.test";
  context.config.windows.push_back(shell::WindowConfig{});
  auto backend = std::make_unique<shell::HeadlessBackend>();
  shell::HeadlessBackend* page = backend.get();
  shell::Builder builder;
  builder.worker_threads(1).arguments({argv[0]}).backend(std::move(backend));
  auto app = builder.build(std::move(context));
  if (!app) return 10;
  shell::AppHandle handle = app->handle();
  page->set_script([handle](shell::HeadlessBackend& p) {
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    updater::replace_program(self, updater::testing::program_bytes(true));
    ::setenv("KESTRILO_TEST_RESTARTED", "1", 1);
    auto restarted = handle.restart();
    (void)restarted;
    p.quit(11);  // the restart failed
  });
  auto code = app->run();
  return code ? *code : 12;
}
