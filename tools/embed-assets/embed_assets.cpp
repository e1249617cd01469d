// Embeds a folder of files into a C++ source: every file Brotli-compressed, a perfect-hash table
// keyed by the file's path from the folder's root ("/index.html"), and the script hashes.
//
//   kestrilo-embed-assets --input <folder> --output <file.cpp> --function <ns::name>
//
// The generated source defines `const kestrilo::shell::EmbeddedAssets& <ns::name>()`.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kestrilo/shell/assets.hpp"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  std::string raw;
  std::string compressed;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "kestrilo-embed-assets: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             raw.size(), reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-<base64 of the SHA-256 digest>'"
std::string script_hash(const std::string& raw) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(raw.data(), raw.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    fail("SHA-256 failed");
  }
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)) +
         "'";
}

bool is_script(const std::string& key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

// Hash and displace: buckets by hash(key, seed) % n, the largest first; a bucket of several keys
// gets the first displacement d (a seed) that sends all its keys to free slots, a bucket of one
// key is placed in a free slot directly (high bit set).
struct Table {
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> displacements;
  std::vector<std::size_t> slot_of;  // entry index -> slot
};

Table perfect_hash(const std::vector<Entry>& entries) {
  const std::size_t n = entries.size();
  for (std::uint64_t seed = 1;; ++seed) {
    std::vector<std::vector<std::size_t>> buckets(n);
    for (std::size_t i = 0; i < n; ++i) {
      buckets[kestrilo::shell::asset_hash(entries[i].key, seed) % n].push_back(i);
    }
    std::vector<std::size_t> order(n);
    for (std::size_t b = 0; b < n; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });
    Table table{seed, std::vector<std::uint32_t>(n, 0), std::vector<std::size_t>(n, 0)};
    std::vector<bool> taken(n, false);
    bool placed_all = true;
    for (std::size_t b : order) {
      const auto& bucket = buckets[b];
      if (bucket.empty()) break;
      if (bucket.size() == 1) {
        std::size_t slot = 0;
        while (taken[slot]) ++slot;
        taken[slot] = true;
        table.displacements[b] = 0x80000000u | static_cast<std::uint32_t>(slot);
        table.slot_of[bucket[0]] = slot;
        continue;
      }
      bool found = false;
      for (std::uint32_t d = 0; d < 1u << 20 && !found; ++d) {
        std::vector<std::size_t> slots;
        for (std::size_t i : bucket) {
          std::size_t slot = kestrilo::shell::asset_hash(entries[i].key, d) % n;
          if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) break;
          slots.push_back(slot);
        }
        if (slots.size() != bucket.size()) continue;
        for (std::size_t k = 0; k < bucket.size(); ++k) {
          taken[slots[k]] = true;
          table.slot_of[bucket[k]] = slots[k];
        }
        table.displacements[b] = d;
        found = true;
      }
      if (!found) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) return table;
  }
}

void write_literal(std::ostream& out, const std::string& bytes) {
  out << "    \"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      column += 4;
    }
  }
  out << "\"";
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output, function;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--input")
      input = argv[i + 1];
    else if (flag == "--output")
      output = argv[i + 1];
    else if (flag == "--function")
      function = argv[i + 1];
    else
      fail("unknown option " + flag);
  }
  if (input.empty() || output.empty() || function.empty()) {
    fail("usage: kestrilo-embed-assets --input <folder> --output <file.cpp> --function <name>");
  }
  if (!fs::is_regular_file(fs::path(input) / "index.html")) {
    fail("the front end is not built: " + input +
         "/index.html is missing. Run `make build`, which builds the front end before the "
         "program.");
  }

  std::vector<Entry> entries;
  for (const auto& item : fs::recursive_directory_iterator(input)) {
    if (!item.is_regular_file()) continue;
    std::string key = "/" + fs::relative(item.path(), input).generic_string();
    std::string raw = read_file(item.path());
    entries.push_back({key, raw, brotli(raw)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  Table table = perfect_hash(entries);
  std::vector<std::size_t> at_slot(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) at_slot[table.slot_of[i]] = i;

  auto ns_end = function.rfind("::");
  std::string ns = ns_end == std::string::npos ? "" : function.substr(0, ns_end);
  std::string name = ns_end == std::string::npos ? function : function.substr(ns_end + 2);

  std::ostringstream out;
  out << "// Generated by kestrilo-embed-assets from the front end's build; do not edit.\n"
      << "#include <cstdint>\n#include <string_view>\n\n"
      << "#include \"kestrilo/shell/assets.hpp\"\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n";
  out << "namespace {\n\n";
  std::size_t total_raw = 0, total_compressed = 0;
  for (std::size_t slot = 0; slot < at_slot.size(); ++slot) {
    const Entry& e = entries[at_slot[slot]];
    total_raw += e.raw.size();
    total_compressed += e.compressed.size();
    out << "// " << e.key << "\nconstexpr std::uint8_t kFile" << slot << "["
        << e.compressed.size() + 1 << "] =\n";
    write_literal(out, e.compressed);
    out << ";\n\n";
  }
  out << "constexpr kestrilo::shell::EmbeddedFile kFiles[] = {\n";
  for (std::size_t slot = 0; slot < at_slot.size(); ++slot) {
    const Entry& e = entries[at_slot[slot]];
    out << "    {\"" << escaped(e.key) << "\", {kFile" << slot << ", " << e.compressed.size()
        << "}, " << e.raw.size() << "},\n";
  }
  out << "};\n\nconstexpr std::uint32_t kDisplacements[] = {";
  for (std::size_t i = 0; i < table.displacements.size(); ++i) {
    out << (i % 8 == 0 ? "\n    " : " ") << table.displacements[i] << "u,";
  }
  out << "\n};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  std::size_t scripts = 0;
  for (std::size_t slot = 0; slot < at_slot.size(); ++slot) {
    const Entry& e = entries[at_slot[slot]];
    if (!is_script(e.key)) continue;
    out << "    \"" << script_hash(e.raw) << "\",  // " << e.key << "\n";
    ++scripts;
  }
  if (scripts == 0) out << "    \"\",\n";
  out << "};\n\n}  // namespace\n\n"
      << "const kestrilo::shell::EmbeddedAssets& " << name << "() {\n"
      << "  static constexpr kestrilo::shell::EmbeddedAssets kAssets(\n"
      << "      kFiles, kDisplacements, " << table.seed << "u,\n"
      << "      std::span<const std::string_view>(kScriptHashes, " << scripts << "));\n"
      << "  return kAssets;\n}\n";
  if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";

  // Replace the output only when it changed, so that nothing recompiles for nothing.
  std::string text = out.str();
  if (fs::exists(output) && read_file(output) == text) return 0;
  fs::create_directories(fs::path(output).parent_path());
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) fail("cannot write " + output);
  std::cout << "embedded " << entries.size() << " files: " << total_raw << " bytes in "
            << total_compressed << " bytes\n";
  return 0;
}
