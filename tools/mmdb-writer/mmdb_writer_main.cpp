// kestrilo-mmdb-writer OUT.mmdb IN.json
//
// Writes an address database from a JSON description:
//   {"databaseType": "Kestrilo-Sample-City", "description": "...",
//    "networks": [{"network": "203.0.113.0/24", "data": {"country_code": "NL", ...}}, ...]}
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "kestrilo/formats/mmdb_writer.hpp"

// Any failure, including a missing file, malformed JSON or a missing required key, is caught below
// and reported with exit code 1. Exit code 2 is kept for a wrong argument count.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kestrilo-mmdb-writer OUT.mmdb IN.json\n";
    return 2;
  }
  try {
    std::ifstream in(argv[2]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[2]);
    // `parse` throws on malformed JSON, and `at()` throws when `databaseType`, `networks`,
    // `network` or `data` is absent.
    const auto description = nlohmann::json::parse(in);
    // `description` is optional and defaults to an empty string. `databaseType` must be a JSON
    // string, or `get` throws.
    kestrilo::mmdb::Writer writer(description.at("databaseType").get<std::string>(),
                                  description.value("description", ""));
    // Entries are inserted in file order, each from its `network` text and its `data` object.
    for (const auto& entry : description.at("networks")) {
      writer.insert(entry.at("network").get<std::string>(), entry.at("data"));
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    // The current time, in seconds from `std::time`, is passed to `serialize` as an unsigned
    // 64-bit value.
    out << writer.serialize(static_cast<std::uint64_t>(std::time(nullptr)));
    // Flushing first means a failed open or a failed write shows in the stream state before
    // success is reported.
    if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[1]);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kestrilo-mmdb-writer: " << e.what() << "\n";
    return 1;
  }
}
