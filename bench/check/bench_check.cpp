// Our check over a list file: bench_check <api base> <timeout seconds> <list file>
// Prints the figures and, per line, "ok <line>" for every proxy found alive.
#include "bench_report.hpp"
#include "kestrilo_service/check_service.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: bench_check <api base> <timeout seconds> <list file>\n";
    return 2;
  }
  std::vector<std::string> lines;
  std::ifstream in(argv[3]);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const long baseline = bench::peak_kb();
  const kestrilo::QueryOptions options{.timeout = std::chrono::seconds(std::stoi(argv[2]))};
  const auto start = std::chrono::steady_clock::now();
  const auto entries = kestrilo::check_proxies(lines, argv[1], std::nullopt, "", options);
  const auto wall = std::chrono::steady_clock::now() - start;
  long ok = 0, failed = 0;
  std::ofstream alive(std::string(argv[3]) + ".ours");
  for (const auto& entry : entries) {
    if (entry.res && !entry.res->error) {
      ++ok;
      alive << entry.uri << "\n";
    } else {
      ++failed;
    }
  }
  bench::report("ours", wall, ok, failed, baseline);
  return 0;
}
