// What the test-support pieces ask of the operating system, one implementation per system
// (posix/, windows/).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrilo::test::system {

using NativeText = std::filesystem::path::string_type;

// A new, empty folder under the system's temporary folder named `prefix` and a tail no other
// folder there has, private to the user where the system has modes. Throws
// std::runtime_error when it cannot be made.
std::filesystem::path make_unique_folder(const std::string& prefix);

// UTF-8 text as the system's environment keeps it.
NativeText native_text(const std::string& utf8);
// A variable of this process's environment, or nullopt when it is not set.
std::optional<NativeText> environment_variable(const std::string& name);
// Sets the variable, or removes it when `value` is nullopt.
void set_environment_variable(const std::string& name, const std::optional<NativeText>& value);

}  // namespace kestrilo::test::system
