/*
 * Turns a downloaded Windows package into an installer and starts it. installer_from_package
 * classifies the bytes alone. A zip archive is searched through its central directory for its
 * first ".exe" or ".msi" member, which is unpacked, checked against its CRC-32 and then classified
 * again. start_installer writes the result under a fresh name in the temporary folder and launches
 * the command that installer_command builds for it.
 */
#include "installer_package.hpp"

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <random>

#include "kestrilo/platform/process.hpp"
#include "update_feed.hpp"

namespace kestrilo::updater {
namespace {

constexpr std::size_t kMaxInstallerBytes = std::size_t{1} << 30;

bool is_exe(std::string_view b) { return b.size() >= 64 && b.substr(0, 2) == "MZ"; }
bool is_msi(std::string_view b) {
  return b.size() >= 512 &&
         b.substr(0, 8) == std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
}
// 22 bytes is the smallest possible zip archive, a bare end record, and this minimum also keeps
// installer_member's backward scan from starting below zero.
bool is_zip(std::string_view b) { return b.size() >= 22 && b.substr(0, 4) == "PK\x03\x04"; }

// Reads `bytes` bytes at `at` as a little-endian number, so 0x34 0x12 gives 0x1234. It checks no
// bounds, and each caller has checked the range beforehand.
std::uint32_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

// Only the name's letters are lowercased, so `suffix` must be given in lower case: "SETUP.EXE"
// ends with ".exe".
bool ends_with_ci(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = name[name.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Unpacks raw deflate (negative window bits, the form zip stores) into exactly `size` bytes in one
// call. It succeeds only when the stream ends and fills the buffer, so a member that unpacks to
// any size other than the declared one counts as damage.
std::string inflate_raw(std::string_view in, std::size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw UpdateError("zlib cannot be initialised");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&z, Z_FINISH);
  bool complete = status == Z_STREAM_END && z.avail_out == 0;
  inflateEnd(&z);
  if (!complete) throw UpdateError("the package's zip archive is damaged");
  return out;
}

// The first member of the archive whose name ends in ".exe" or ".msi", read through the
// central directory.
std::string installer_member(std::string_view zip) {
  std::size_t end = std::string_view::npos;
  // The end record lies within the last 22 + 65535 bytes, because its trailing comment is at most
  // 65535 bytes long. The backward scan stops at that limit and takes the signature nearest the
  // end.
  for (std::size_t at = zip.size() - 22 + 1; at-- > 0 && zip.size() - at <= 22 + 65535;) {
    if (zip.substr(at, 4) == "PK\x05\x06") {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) throw UpdateError("the package's zip archive is damaged");
  std::size_t entries = le(zip, end + 10, 2);
  std::size_t at = le(zip, end + 16, 4);
  for (std::size_t i = 0; i < entries; ++i) {
    if (at + 46 > zip.size() || zip.substr(at, 4) != "PK\x01\x02") {
      throw UpdateError("the package's zip archive is damaged");
    }
    std::uint32_t method = le(zip, at + 10, 2), crc = le(zip, at + 16, 4);
    std::size_t packed = le(zip, at + 20, 4), size = le(zip, at + 24, 4);
    std::size_t name_length = le(zip, at + 28, 2), extra = le(zip, at + 30, 2),
                comment = le(zip, at + 32, 2), local = le(zip, at + 42, 4);
    if (at + 46 + name_length > zip.size())
      throw UpdateError("the package's zip archive is damaged");
    std::string_view name = zip.substr(at + 46, name_length);
    // Moving past the name, extra field and comment before the name test lets `continue` land on
    // the next header.
    at += 46 + name_length + extra + comment;
    if (!ends_with_ci(name, ".exe") && !ends_with_ci(name, ".msi")) continue;
    if (size > kMaxInstallerBytes) throw UpdateError("the package's installer is too large");
    if (local + 30 > zip.size() || zip.substr(local, 4) != "PK\x03\x04") {
      throw UpdateError("the package's zip archive is damaged");
    }
    // The data start comes from the local header's own name and extra lengths, which can differ
    // from the central ones.
    std::size_t data = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
    if (data + packed > zip.size()) throw UpdateError("the package's zip archive is damaged");
    std::string bytes;
    if (method == 0 && packed == size) {
      bytes = std::string(zip.substr(data, size));
    } else if (method == 8) {
      bytes = inflate_raw(zip.substr(data, packed), size);
    } else {
      throw UpdateError("the package's zip archive uses a compression this updater cannot read");
    }
    // A CRC mismatch is treated as damage. Only the first installer member is ever returned,
    // however many follow it.
    auto actual =
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    if (actual != crc) throw UpdateError("the package's zip archive is damaged");
    return bytes;
  }
  throw UpdateError("the package's zip archive holds no installer (.exe or .msi)");
}

}  // namespace

// Zip is tried first, then MSI, then EXE. A member that is itself a zip is refused, so recursion
// stops after one level and a member is accepted by its contents, not by its name.
Installer installer_from_package(std::string_view package) {
  if (is_zip(package)) {
    std::string member = installer_member(package);
    if (is_zip(member)) throw UpdateError("the package's installer is not an installer");
    return installer_from_package(member);
  }
  if (is_msi(package)) return {InstallerKind::msi, std::string(package)};
  if (is_exe(package)) return {InstallerKind::nsis, std::string(package)};
  throw UpdateError("the package is neither an installer (.exe, .msi) nor a zip archive of one");
}

InstallerCommand installer_command(InstallerKind kind, const std::filesystem::path& file,
                                   std::string_view mode, const std::filesystem::path& system_dir) {
  if (kind == InstallerKind::nsis) {
    if (mode == "basicUi") return {file, {}};
    return {file, {"/S"}};
  }
  // Any mode other than "passive" or "basicUi", unknown ones included, gives /quiet. Likewise, an
  // NSIS installer gets /S for any mode other than "basicUi".
  std::string ui = mode == "passive" ? "/passive" : mode == "basicUi" ? "/qb" : "/quiet";
  return {system_dir / "msiexec.exe", {"/i", file.string(), ui, "/norestart"}};
}

void start_installer(const Installer& installer, const std::filesystem::path& temp_dir,
                     std::string_view mode, const std::filesystem::path& system_dir) {
  std::random_device random;
  std::string name = "kestrilo-update-" + std::to_string(random()) + std::to_string(random()) +
                     (installer.kind == InstallerKind::msi ? ".msi" : "-setup.exe");
  auto file = temp_dir / name;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(installer.bytes.data(), static_cast<std::streamsize>(installer.bytes.size()));
    out.close();
    if (!out) throw UpdateError("cannot write the installer to " + file.string());
  }
  auto command = installer_command(installer.kind, file, mode, system_dir);
  auto started = platform::start_detached(command.program, command.arguments);
  // A failed start removes the written file and ignores any error from the removal. A started
  // installer keeps its file.
  if (!started) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    throw UpdateError("cannot start the installer: " + started.error().text());
  }
}

}  // namespace kestrilo::updater
