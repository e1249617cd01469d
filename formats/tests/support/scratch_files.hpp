#pragma once
// For tests that write files and run programs on them: a scratch folder per test, and a quiet
// shell command's exit status (whole files: kestrilo/test_support/files.hpp).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::test {

// The exit status of `command` run by the shell with no input and its output dropped; -1 when
// it did not exit.
inline int run_quietly(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fixture with a fresh folder of its own, removed after the test.
class ScratchFolderTest : public ::testing::Test {
 protected:
  TempFolder scratch_;
  const std::filesystem::path& dir_ = scratch_.path();
};

}  // namespace kestrilo::test
