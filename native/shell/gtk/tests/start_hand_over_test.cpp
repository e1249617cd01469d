// The application on the real window backend (under Xvfb) while it starts: a second launch
// that the single-instance guard takes before the main loop runs is delivered once the loop
// runs, not acknowledged and lost.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_on_window.hpp"
#include "gtk_backend.hpp"
#include "kestrilo/shell/app.hpp"
#include "kestrilo/shell/headless.hpp"
#include "kestrilo/shell/plugins.hpp"
#include "kestrilo/test_support/load_average.hpp"
#include "kestrilo/test_support/scoped_env.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::shell {
namespace {

using Clock = std::chrono::steady_clock;

class StartHandOver : public testing::Test {
 protected:
  void SetUp() override {
    if (!g_getenv("DISPLAY")) GTEST_SKIP() << "no display";
  }
  // The runtime folder (private, as the single-instance guard wants it) and the data folder.
  const test::TempFolder root_{"kestrilo-start", std::filesystem::perms::owner_all};
  const test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", root_.path().string()};
  const test::ScopedEnv data_{"XDG_DATA_HOME", root_.path().string()};
};

TEST_F(StartHandOver, ALinkTakenBeforeTheLoopRunsReachesTheRunningInstance) {
  std::optional<std::vector<std::string>> delivered;
  Clock::time_point delivered_at;
  Builder first;
  first.backend(gtk::make_backend({}))
      .arguments({"/usr/bin/kestrilo"})
      .worker_threads(2)
      .plugin(plugins::single_instance(
          [&](const AppHandle& app, const std::vector<std::string>& args, const std::string&) {
            delivered = args;
            delivered_at = Clock::now();
            app.exit(0);
          }));
  auto running = first.build(testing_window::app_context());
  ASSERT_TRUE(running.ok()) << running.error().message;

  // The second launch, while the first has initialised its plugins but runs no loop yet.
  const auto launched = Clock::now();
  Builder second;
  second.backend(make_headless_backend())
      .arguments({"/usr/bin/kestrilo", "kestrilo://main/during-start"})
      .worker_threads(2)
      .plugin(plugins::single_instance([](const AppHandle&, const std::vector<std::string>&,
                                          const std::string&) { ADD_FAILURE(); }));
  auto handed = second.build(testing_window::app_context());
  ASSERT_TRUE(handed.ok()) << handed.error().message;
  auto second_code = handed->run();
  ASSERT_TRUE(second_code.ok());
  EXPECT_EQ(*second_code, 0) << "the hand-over was acknowledged";

  // A first start that takes a while before its loop runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto loop_started = Clock::now();
  auto code = testing_window::run_within(*running, 20);
  ASSERT_TRUE(code.ok()) << code.error().message;
  ASSERT_EQ(*code, 0) << "the hand-over never reached the running instance";
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(*delivered,
            (std::vector<std::string>{"/usr/bin/kestrilo", "kestrilo://main/during-start"}));
  const auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf(
      "a second launch during a start: delivered %lld ms after it, %lld ms after the "
      "first's loop was started (%s)\n",
      ms(delivered_at - launched), ms(delivered_at - loop_started),
      test::load_average_text().c_str());
}

}  // namespace
}  // namespace kestrilo::shell
