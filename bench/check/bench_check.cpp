// Our check over a list file: bench_check <api base> <timeout seconds> <list file> [CA file]
// Prints the figures and writes every line found alive to "<list file>.ours".
#include "bench_report.hpp"
#include "kestrilo/checking/check_service.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: bench_check <api base> <timeout seconds> <list file> [CA file]\n";
    return 2;
  }
  std::vector<std::string> lines;
  std::ifstream in(argv[3]);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const kestrilo::QueryOptions options{.timeout = std::chrono::seconds(std::stoi(argv[2])),
                                       .ca_bundle = argc == 5 ? argv[4] : ""};
  const bench::Baseline baseline;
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
