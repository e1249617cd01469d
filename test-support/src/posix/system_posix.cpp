/*
 * Does the POSIX side of what the test support asks of the system: a private temporary folder from
 * mkdtemp, and the environment through getenv, setenv and unsetenv, with text kept as the same
 * UTF-8 bytes.
 */
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "../system.hpp"

namespace kestrilo::test::system {

std::filesystem::path make_unique_folder(const std::string& prefix) {
  // mkdtemp makes the folder with mode 0700 and fails rather than take an existing one.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder " + pattern + ": " +
                             std::strerror(errno));
  }
  return pattern;
}

NativeText native_text(const std::string& utf8) { return utf8; }

std::optional<NativeText> environment_variable(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  // A null pointer means not set; a variable that is set but empty comes back as empty text.
  if (value == nullptr) return std::nullopt;
  return NativeText(value);
}

void set_environment_variable(const std::string& name, const std::optional<NativeText>& value) {
  const int failed = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (failed != 0) {
    throw std::runtime_error("cannot change the environment variable " + name + ": " +
                             std::strerror(errno));
  }
}

}  // namespace kestrilo::test::system
