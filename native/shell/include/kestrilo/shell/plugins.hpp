#pragma once
// The plugins the application registers, in the order it registers them.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrilo/shell/plugin.hpp"

namespace kestrilo::shell::plugins {

// Called on the running instance's main thread once per later launch, with that launch's
// arguments (program path first) and working folder.
using SecondInstanceCallback = std::function<void(
    const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

std::unique_ptr<Plugin> single_instance(SecondInstanceCallback on_second_instance);
std::unique_ptr<Plugin> deep_link();
std::unique_ptr<Plugin> dialog();
std::unique_ptr<Plugin> fs();
std::unique_ptr<Plugin> opener();
std::unique_ptr<Plugin> store();
// Where the updater installs and whom it trusts: by default the running program's own file and
// the system's trust store; tests name a program file and a test CA of their own.
// `installer_kind` is the kind of Windows installer the program came with ("nsis" or "msi"):
// the updater asks the feed for "windows-x86_64-<kind>" first, then "windows-x86_64"; empty,
// for the plain member alone.
struct UpdaterOptions {
  std::filesystem::path program{};
  std::filesystem::path ca_bundle{};
  std::string installer_kind{};
};
std::unique_ptr<Plugin> updater(UpdaterOptions options = {});
std::unique_ptr<Plugin> process();

}  // namespace kestrilo::shell::plugins
