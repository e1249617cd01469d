/*
 * Runs the program as a child process whose standard output and error go to files in its own
 * folder. That folder also holds the headless page's script and the record read back from it, one
 * JSON value per line. headless_env passes those file paths and private XDG folders to the child.
 * A test writes the script, starts the child with those variables, waits, then reads out, err and
 * records.
 */
#include "program_run.hpp"

#include <fstream>

namespace kestrilo::test {

namespace fs = std::filesystem;

std::vector<nlohmann::json> json_lines(const fs::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  // A missing file yields an empty list; a line that is not JSON makes parse throw.
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

ProgramRun::ProgramRun(fs::path program, fs::path dir)
    : program_(std::move(program)), dir_(std::move(dir)) {
  fs::create_directories(dir_);
}

void ProgramRun::start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {program_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The display variables are removed first and `env` is appended after them, so its entries can
  // set them again.
  ChildOptions options{.environment = {"DISPLAY=", "WAYLAND_DISPLAY="},
                       .output_file = file("stdout"),
                       .error_file = file("stderr")};
  options.environment.insert(options.environment.end(), env.begin(), env.end());
  child_.emplace(std::move(argv), options);
}

int ProgramRun::wait(std::chrono::milliseconds limit) { return child_ ? child_->wait(limit) : -1; }

void ProgramRun::script(const std::vector<nlohmann::json>& steps) const {
  std::ofstream out(file("script"));
  for (const auto& step : steps) out << step.dump() << "\n";
}

void make_user_folders(const fs::path& root) {
  for (const char* sub : {"data", "config", "runtime"}) fs::create_directories(root / sub);
  fs::permissions(root / "runtime", fs::perms::owner_all);
}

std::vector<std::string> headless_env(const fs::path& root, const ProgramRun& run) {
  return {
      "KESTRILO_BACKEND=headless",
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
      "KESTRILO_HEADLESS_SCRIPT=" + run.file("script").string(),
      "KESTRILO_HEADLESS_RECORD=" + run.file("record").string(),
  };
}

}  // namespace kestrilo::test
