/*
 * Writes and reads whole files in binary mode, so "\r\n" and NUL bytes pass unchanged, and turns
 * each failure it checks for into a std::runtime_error that names the path. read_file_if_present
 * hands over to read_file once the file is seen to exist.
 */
#include "kestrilo/test_support/files.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace kestrilo::test {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    // Folders that already exist are no error; a plain file standing where a folder must be is
    // one.
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      throw std::runtime_error("cannot make the folder of " + path.string() + ": " + ec.message());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // close() flushes, so a failed open, write or flush shows up in the stream state checked here.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Only bad() marks a read error; reaching the end of the file is the normal way out of the loop
  // above.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

std::string read_file_if_present(const fs::path& path) {
  std::error_code ec;
  // An error while checking counts as no file, so the answer is empty text.
  if (!fs::exists(path, ec)) return {};
  return read_file(path);
}

}  // namespace kestrilo::test
