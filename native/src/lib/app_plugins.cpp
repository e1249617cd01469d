/*
 * Registers the application's shell plugins on a builder in one fixed chain: the single-instance
 * guard comes first and gets on_second_instance, and the updater is told the build's installer
 * kind.
 */
#include "app_plugins.hpp"

#include "deep_link.hpp"
#include "kestrilo/build_settings/build_settings.hpp"
#include "kestrilo/shell/plugins.hpp"

namespace kestrilo {

void add_plugins(shell::Builder& builder) {
  // Each plugin call returns the builder, so the plugins register in the order written.
  builder.plugin(shell::plugins::single_instance(on_second_instance))
      .plugin(shell::plugins::deep_link())
      .plugin(shell::plugins::dialog())
      .plugin(shell::plugins::fs())
      .plugin(shell::plugins::opener())
      .plugin(shell::plugins::store())
      .plugin(
          shell::plugins::updater({.installer_kind = std::string(build_settings::installer_kind)}))
      .plugin(shell::plugins::process());
}

}  // namespace kestrilo
