// Runs one check inside a namespace of the network rig and prints the entries as JSON:
//   rig_client <api base> <protocol> <line>...
#include "kestrilo/checking/check_service.hpp"

#include <iostream>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: rig_client <api base> <protocol> <line>...\n";
    return 2;
  }
  const std::vector<std::string> lines(argv + 3, argv + argc);
  const kestrilo::QueryOptions options{.timeout = std::chrono::seconds(10)};
  const auto entries =
      kestrilo::check_proxies(lines, argv[1], std::string("rig-token"), argv[2], options);
  std::cout << kestrilo::proxy_list_to_json(entries).dump() << "\n";
  return 0;
}
