#pragma once
// What the tests of the whole application on the real window share: a small context for
// window "main" on the local origin, and a run with a time limit.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <string>

#include "kestrilo/shell/app.hpp"

namespace kestrilo::shell::testing_window {

// Window "main" on the local origin, granted the plugin commands of `permissions` (a JSON array
// of permission names, as the capability file writes them).
inline Context app_context(const std::string& permissions = "[]") {
  Context context;
  context.config.identifier = "com.orvalis.kestrilo.test";
  WindowConfig window;
  window.title = "Kestrilo";
  context.config.windows = {window};
  auto authority = PermissionAuthority::from_capability(
      R"({"identifier":"default","windows":["main"],"local":true,"permissions":)" + permissions +
          "}",
      {std::string(kLocalOrigin)});
  EXPECT_TRUE(authority.ok()) << (authority ? "" : authority.error().message);
  if (authority) context.authority = std::move(*authority);
  return context;
}

// The exit code of a run that ran out of time.
inline constexpr int kOutOfTime = 99;

// Runs `app` until it exits; after `seconds` it is made to exit with kOutOfTime.
inline Result<int> run_within(App& app, guint seconds) {
  struct Limit {
    App* app;
    bool fired = false;
  } limit{&app};
  const guint source = g_timeout_add_seconds(
      seconds,
      +[](gpointer data) -> gboolean {
        auto* state = static_cast<Limit*>(data);
        state->fired = true;
        state->app->handle().exit(kOutOfTime);
        return G_SOURCE_REMOVE;
      },
      &limit);
  auto code = app.run();
  if (!limit.fired) g_source_remove(source);
  return code;
}

}  // namespace kestrilo::shell::testing_window
