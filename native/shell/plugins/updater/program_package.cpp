/*
 * Takes the new Linux program out of a package and puts it in place of the running one. A package
 * that is already an x86-64 ELF executable is used as it is. Otherwise the package must be gzip:
 * it is unpacked under a size cap, walked as a tar archive for its regular files, and searched by
 * base name for the program. replace_program refuses a target that does not exist and leaves
 * writing and renaming to platform::write_file_replacing.
 */
#include "program_package.hpp"

#include <zlib.h>

#include <optional>
#include <vector>

#include "kestrilo/platform/file_system.hpp"
#include "update_feed.hpp"

namespace kestrilo::updater {
namespace {

constexpr std::size_t kBlock = 512;

bool is_gzip(std::string_view b) {
  return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0x1f &&
         static_cast<unsigned char>(b[1]) == 0x8b;
}

// An ELF file for this machine: 64-bit, little-endian, x86-64, an executable or a
// position-independent one.
bool is_x86_64_executable(std::string_view b) {
  if (b.size() < 64 || b.substr(0, 4) !=
                           "\x7f"
                           "ELF")
    return false;
  auto u8 = [&](std::size_t at) { return static_cast<unsigned char>(b[at]); };
  unsigned type = u8(16) | (u8(17) << 8);
  unsigned machine = u8(18) | (u8(19) << 8);
  return u8(4) == 2 && u8(5) == 1 && (type == 2 || type == 3) && machine == 62;
}

// 16 + MAX_WBITS makes zlib expect a gzip wrapper. Output grows 64 KiB at a time, and the limit is
// checked after each piece, so at most one piece past the limit is ever held.
std::string gunzip(std::string_view in, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw UpdateError("zlib cannot be initialised");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int status = Z_OK;
  char buffer[1 << 16];
  while (status != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      inflateEnd(&z);
      throw UpdateError("the package is not a readable gzip stream");
    }
    out.append(buffer, sizeof buffer - z.avail_out);
    if (out.size() > limit) {
      inflateEnd(&z);
      throw UpdateError("the package unpacks to more than " + std::to_string(limit) + " bytes");
    }
    // Z_OK with all input used and output room left means the decoder stopped for want of input
    // that is not there.
    if (status == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      throw UpdateError("the package's gzip stream is cut short");
    }
  }
  inflateEnd(&z);
  return out;
}

std::string field(std::string_view header, std::size_t at, std::size_t size) {
  auto f = header.substr(at, size);
  return std::string(f.substr(0, f.find('\0')));
}

// Leading spaces and NULs are skipped, and the first space or NUL after a digit ends the number:
// "0000644\0" gives 420 and an empty field gives 0. Any other byte, or a value past twice
// kMaxProgramBytes, gives nullopt, which also keeps the sum from overflowing.
std::optional<std::size_t> octal(std::string_view header, std::size_t at, std::size_t size) {
  std::size_t value = 0;
  bool any = false;
  for (char c : header.substr(at, size)) {
    if (c == ' ' || c == '\0') {
      if (any) break;
      continue;
    }
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<std::size_t>(c - '0');
    any = true;
    if (value > kMaxProgramBytes * 2) return std::nullopt;
  }
  return value;
}

// The "path" record of a pax extended header ("<len> path=<value>\n" records).
std::optional<std::string> pax_path(std::string_view records) {
  while (!records.empty()) {
    auto space = records.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::size_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    // The length counts the whole record, digits, space and newline included. For "16
    // path=bin/app\n", length is 16 and space is 2, so the record taken is the 12 bytes
    // "path=bin/app".
    if (length <= space + 1 || length > records.size()) return std::nullopt;
    auto record = records.substr(space + 1, length - space - 2);
    if (record.starts_with("path=")) return std::string(record.substr(5));
    records.remove_prefix(length);
  }
  return std::nullopt;
}

// Trailing slashes are dropped first, so "dir/app/" gives "app".
std::string base_name(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Member {
  std::string name;
  std::string_view data;
};

std::vector<Member> tar_regular_files(std::string_view tar) {
  std::vector<Member> files;
  std::optional<std::string> long_name;
  std::size_t at = 0;
  // Each pass needs a whole header block. Running out of data before an all-zero block is reached
  // means the archive is cut short.
  while (at + kBlock <= tar.size()) {
    auto header = tar.substr(at, kBlock);
    if (header.find_first_not_of('\0') == std::string_view::npos) return files;  // end blocks
    auto size = octal(header, 124, 12);
    // The member's data must lie wholly inside the archive before a view of it is taken.
    if (!size || at + kBlock + *size > tar.size()) {
      throw UpdateError("the package's tar archive is damaged");
    }
    auto data = tar.substr(at + kBlock, *size);
    char type = header[156];
    std::string name = field(header, 0, 100);
    if (header.substr(257, 5) == "ustar") {
      std::string prefix = field(header, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // A GNU 'L' entry or a pax 'x' header names only the next entry. Any other entry uses that
    // name and then clears it, and only types '0' and '\0' are kept as regular files.
    if (type == 'L') {
      long_name = std::string(data.substr(0, data.find('\0')));
    } else if (type == 'x') {
      long_name = pax_path(data);
    } else {
      if (type == '0' || type == '\0') files.push_back({long_name.value_or(name), data});
      long_name.reset();
    }
    // Data is padded to whole blocks, so a 1000-byte member moves `at` by 512 + 1024.
    at += kBlock + (*size + kBlock - 1) / kBlock * kBlock;
  }
  throw UpdateError("the package's tar archive is cut short");
}

}  // namespace

std::string program_from_package(std::string_view package, std::string_view program_name) {
  if (is_x86_64_executable(package)) return std::string(package);
  if (!is_gzip(package)) {
    throw UpdateError("the package is neither a Linux x86-64 program nor a tar.gz archive");
  }
  std::string tar = gunzip(package, kMaxProgramBytes + (1 << 20));
  // The members are views into `tar`, which lives until this function returns, so the chosen one
  // is copied out before then.
  auto files = tar_regular_files(tar);
  const Member* chosen = nullptr;
  for (const auto& file : files) {
    if (base_name(file.name) == program_name) {
      chosen = &file;
      break;
    }
  }
  // An exact base-name match wins, and the first one found is used. Only when none matches is an
  // archive holding a single regular file taken as the program.
  if (chosen == nullptr && files.size() == 1) chosen = &files.front();
  if (chosen == nullptr) {
    throw UpdateError("the package's archive holds no program named " + std::string(program_name));
  }
  if (!is_x86_64_executable(chosen->data)) {
    throw UpdateError("the package's " + chosen->name + " is not a Linux x86-64 program");
  }
  return std::string(chosen->data);
}

void replace_program(const std::filesystem::path& target, std::string_view program) {
  // Only a program that is there is replaced; the new one keeps its mode.
  if (auto there = platform::file_attributes(target); !there) {
    throw UpdateError("cannot read " + target.string() + ": " + there.error().text());
  }
  if (auto written = platform::write_file_replacing(target, program); !written) {
    throw UpdateError(written.error().text());
  }
}

}  // namespace kestrilo::updater
