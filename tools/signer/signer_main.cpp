// kestrilo-signer: update-signing keys and signatures in minisign's formats.
//
//   kestrilo-signer generate --secret-key FILE --public-key FILE
//       makes a key pair (the secret key file readable by its owner only) and prints the
//       public key in the application's setting form
//   kestrilo-signer sign --secret-key FILE [--trusted-comment TEXT] PACKAGE...
//       writes PACKAGE.minisig beside each package
//   kestrilo-signer verify --public-key FILE|SETTING PACKAGE
//       checks PACKAGE against PACKAGE.minisig
//   kestrilo-signer public-key-setting --public-key FILE
//       prints the setting form of a public key file
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrilo/formats/minisign.hpp"

namespace fs = std::filesystem;
namespace ms = kestrilo::minisign;

namespace {

// Returns the whole file unchanged, in binary mode. Only a failed open is reported, with the text
// for `errno` appended.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  // Created with its final mode, so that a secret is never readable by others, not even briefly.
  std::FILE* out = nullptr;
  // `open` applies `mode` only when it creates the file, and then masked by the umask. The `chmod`
  // after the write sets the exact mode, also for a file that existed before.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd >= 0) out = ::fdopen(fd, "wb");
  // A failed `open` or `fdopen`, a short `fwrite` or a failed `fclose` all end in the same error.
  // `fclose` also flushes, so a write error that appears only at flush is caught.
  if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
      std::fclose(out) != 0) {
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  }
  ::chmod(path.c_str(), mode);
}

// A view over the string's bytes without copying. It is valid only while `text` lives, which holds
// here because each argument is a named local or a temporary that lasts to the end of the call.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Filled by `parse`. An empty string means the flag was not given, and each command checks the
// ones it needs.
struct Args {
  std::string command;
  std::string secret_key, public_key, trusted_comment;
  std::vector<fs::path> files;
};

// `argv[1]` is always the command. Later arguments are flags with a value or, if not starting with
// `--`, file paths, and a repeated flag keeps its last value. Example: `sign --secret-key k a b`
// gives `secret_key` `k` and files `a`, `b`.
Args parse(int argc, char** argv) {
  Args args;
  if (argc < 2) throw std::invalid_argument("no command");
  args.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    // Consumes the next argument as the flag's value by advancing `i`, so the loop skips it. A
    // value may itself start with `--`.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--secret-key")
      args.secret_key = value();
    else if (flag == "--public-key")
      args.public_key = value();
    else if (flag == "--trusted-comment")
      args.trusted_comment = value();
    else if (flag.starts_with("--"))
      throw std::invalid_argument("unknown flag " + flag);
    else
      args.files.emplace_back(flag);
  }
  return args;
}

// Returns 2, the usage-error exit code, so callers can return its result directly.
int usage() {
  std::cerr << "usage: kestrilo-signer generate --secret-key FILE --public-key FILE\n"
               "       kestrilo-signer sign --secret-key FILE [--trusted-comment TEXT] PACKAGE...\n"
               "       kestrilo-signer verify --public-key FILE|SETTING PACKAGE\n"
               "       kestrilo-signer public-key-setting --public-key FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto args = parse(argc, argv);
    if (args.command == "generate") {
      if (args.secret_key.empty() || args.public_key.empty()) return usage();
      // Checked before generating, so an existing secret key is never replaced. The public key
      // file, by contrast, is truncated and rewritten.
      if (fs::exists(args.secret_key)) {
        throw std::runtime_error(args.secret_key + " exists already; not overwriting a key");
      }
      const auto key = ms::generate_secret_key();
      // The secret key is written first, with owner-only mode 0600. The public key is written with
      // 0644.
      write_file(args.secret_key, ms::secret_key_file(key), 0600);
      write_file(args.public_key, ms::public_key_file(key.public_key()), 0644);
      std::cout << ms::public_key_setting(key.public_key()) << "\n";
      return 0;
    }
    if (args.command == "sign") {
      if (args.secret_key.empty() || args.files.empty()) return usage();
      const auto key = ms::parse_secret_key(read_file(args.secret_key));
      for (const auto& file : args.files) {
        const auto content = read_file(file);
        std::string trusted = args.trusted_comment;
        if (trusted.empty()) {
          // Without `--trusted-comment`, each file gets its own default: `timestamp:N`, a tab,
          // `file:a.msi`, a tab, then `hashed`, where N is the current Unix time. A given comment
          // is shared by all files.
          trusted = "timestamp:" + std::to_string(std::time(nullptr)) +
                    "\tfile:" + file.filename().string() + "\thashed";
        }
        const auto signature =
            ms::sign(key, bytes(content), trusted, "signature from kestrilo-signer secret key");
        // The signature is written beside the package as PACKAGE.minisig, replacing any earlier
        // one.
        write_file(file.string() + ".minisig", signature, 0644);
        std::cout << file.string() << ".minisig\n";
      }
      return 0;
    }
    if (args.command == "verify") {
      if (args.public_key.empty() || args.files.size() != 1) return usage();
      // The argument is read as a file when such a path exists; otherwise it is taken as the key
      // text itself, so the setting form can be passed directly.
      const std::string key_text =
          fs::exists(args.public_key) ? read_file(args.public_key) : args.public_key;
      const auto key = ms::parse_public_key(key_text);
      const auto& file = args.files.front();
      // A missing .minisig file throws and also leads to exit code 1, through the generic catch.
      const bool ok =
          ms::verify(key, bytes(read_file(file)), read_file(file.string() + ".minisig"));
      std::cout << (ok ? "signature verified\n" : "signature does not verify\n");
      return ok ? 0 : 1;
    }
    if (args.command == "public-key-setting") {
      if (args.public_key.empty()) return usage();
      std::cout << ms::public_key_setting(ms::parse_public_key(read_file(args.public_key))) << "\n";
      return 0;
    }
    return usage();
  } catch (const std::invalid_argument& e) {
    std::cerr << "kestrilo-signer: " << e.what() << "\n";
    return usage();
  } catch (const std::exception& e) {
    std::cerr << "kestrilo-signer: " << e.what() << "\n";
    return 1;
  }
}
