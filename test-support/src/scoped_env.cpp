/*
 * Saves the variable once, at construction, and writes that back in the destructor, removing the
 * variable if it was absent; set and unset change only the live value, so any number of changes
 * still ends at the first value.
 */
#include "kestrilo/test_support/scoped_env.hpp"

#include <exception>
#include <iostream>
#include <utility>

#include "system.hpp"

namespace kestrilo::test {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(system::environment_variable(name_)) {
  if (value) {
    set(*value);
  } else {
    unset();
  }
}

ScopedEnv::~ScopedEnv() {
  try {
    system::set_environment_variable(name_, saved_);
  } catch (const std::exception& error) {
    // A destructor cannot throw: a variable left changed is at least told.
    std::cerr << error.what() << "\n";
  }
}

void ScopedEnv::set(const std::string& value) {
  system::set_environment_variable(name_, system::native_text(value));
}

void ScopedEnv::unset() { system::set_environment_variable(name_, std::nullopt); }

}  // namespace kestrilo::test
