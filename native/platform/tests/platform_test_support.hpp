#pragma once

#include <filesystem>
#include <optional>
#include <string>

// What the shared platform tests need from the system they run on; each system's test file
// defines these.
namespace kestrilo::platform::testing_support {

// Sets (or with nullopt removes) a variable of this process's environment.
void set_env(const std::string& name, const std::optional<std::string>& value);
// Points the user's data and configuration folders below `root` where the system allows it.
void isolate_user_folders(const std::filesystem::path& root);

}  // namespace kestrilo::platform::testing_support
