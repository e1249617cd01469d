// Runs one check inside a namespace of the network rig and prints the entries as JSON:
//   rig_client [--limit SECONDS] <api base> <protocol> <line>...
// Each query's time limit is 10 s unless --limit gives another.
#include "kestrilo/checking/check_service.hpp"

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  int first = 1;
  std::chrono::milliseconds limit = std::chrono::seconds(10);
  if (argc > 2 && std::strcmp(argv[1], "--limit") == 0) {
    limit = std::chrono::seconds(std::stoi(argv[2]));
    first = 3;
  }
  if (argc < first + 2) {
    std::cerr << "usage: rig_client [--limit SECONDS] <api base> <protocol> <line>...\n";
    return 2;
  }
  const std::vector<std::string> lines(argv + first + 2, argv + argc);
  const kestrilo::QueryOptions options{.timeout = limit};
  const auto entries = kestrilo::check_proxies(lines, argv[first], std::string("rig-token"),
                                               argv[first + 1], options);
  std::cout << kestrilo::proxy_list_to_json(entries).dump() << "\n";
  return 0;
}
