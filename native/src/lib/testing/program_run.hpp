// The real program as a child process of a test: a folder of its own for standard output,
// standard error and the headless page's script and record, and the environment changed by
// name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrilo/test_support/child_process.hpp"
#include "kestrilo/test_support/files.hpp"

namespace kestrilo::test {

// One JSON value per line, as the headless page records what it saw.
std::vector<nlohmann::json> json_lines(const std::filesystem::path& path);

class ProgramRun {
 public:
  ProgramRun(std::filesystem::path program, std::filesystem::path dir);  // creates `dir`
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  ~ProgramRun() = default;  // kills a child that is still running, and what it started

  // Starts the program with `args` in this process's environment, without a display, changed
  // by `env` in order: "NAME=value" sets a variable, "NAME=" removes it. Throws when the
  // program cannot be started.
  void start(const std::vector<std::string>& args, const std::vector<std::string>& env);
  // The exit code (128 and the signal for a killed child), or -1 when it is still running
  // after `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::string out() const { return read_file_if_present(file("stdout")); }
  std::string err() const { return read_file_if_present(file("stderr")); }
  std::filesystem::path file(const std::string& name) const { return dir_ / name; }
  pid_t pid() const noexcept { return child_ ? child_->pid() : -1; }
  // The headless page's steps, one JSON object each, and what it recorded.
  void script(const std::vector<nlohmann::json>& steps) const;
  std::vector<nlohmann::json> records() const { return json_lines(file("record")); }

 private:
  std::filesystem::path program_;
  std::filesystem::path dir_;
  std::optional<ChildProcess> child_;
};

// The user's data, configuration and private runtime folders below `root`.
void make_user_folders(const std::filesystem::path& root);
// The variables that run the program on the headless backend with the folders of
// make_user_folders and the page's script and record in the run's folder.
std::vector<std::string> headless_env(const std::filesystem::path& root, const ProgramRun& run);

}  // namespace kestrilo::test
