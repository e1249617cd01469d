/*
 * Wraps libsodium for the account code: base64url, standard base64 and hex encodings, random
 * bytes, identifiers and digit codes, SHA-256 and HMAC-SHA-256, keys derived by purpose,
 * equal-length comparison in constant time, and the key file. ensure_sodium must succeed before
 * the other functions call into libsodium. load_or_create_key_file creates the file exclusively,
 * so of several starting processes one writes the key, and every one then reads it back until a
 * whole key parses.
 */
#include "accounts/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <sodium.h>

namespace kestrilo::accounts {
namespace {

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::optional<std::string> base64_decode(std::string_view text, int variant) {
  // Decoded bytes never outnumber the text's characters, so text.size() is always room enough; the
  // string is cut to the decoded length afterwards.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr, variant) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::system_error os_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

void ensure_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::string base64url_encode(std::string_view bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(), variant);
  // ENCODED_LEN counts the NUL that libsodium writes, so the string is cut back at that NUL.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return base64_decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string hex_encode(std::string_view bytes) {
  // One byte more for the NUL that sodium_bin2hex writes, which pop_back removes again.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes_of(bytes), bytes.size());
  out.pop_back();
  return out;
}

std::string random_bytes(std::size_t size) {
  std::string out(size, '\0');
  randombytes_buf(out.data(), out.size());
  return out;
}

std::string random_id() { return hex_encode(random_bytes(16)); }

std::string random_digits(int digits) {
  std::string out;
  // randombytes_uniform(10) gives 0 to 9 without modulo bias, so every digit, a leading zero
  // included, is equally likely; digits of 0 or less gives an empty string.
  for (int i = 0; i < digits; ++i) out += static_cast<char>('0' + randombytes_uniform(10));
  return out;
}

std::string sha256_hex(std::string_view data) {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()), bytes_of(data), data.size());
  return hex_encode(digest);
}

std::string hmac_sha256(const SecretKey& key, std::string_view data) {
  std::string mac(crypto_auth_hmacsha256_BYTES, '\0');
  crypto_auth_hmacsha256(reinterpret_cast<unsigned char*>(mac.data()), bytes_of(data), data.size(),
                         key.data());
  return mac;
}

std::string hmac_sha256_hex(const SecretKey& key, std::string_view data) {
  return hex_encode(hmac_sha256(key, data));
}

SecretKey derive_key(const SecretKey& master, std::string_view purpose) {
  // Each purpose yields its own HMAC of the master key, and the 32-byte MAC fills the key exactly.
  const std::string mac = hmac_sha256(master, std::string("kestrilo key: ") + std::string(purpose));
  SecretKey key{};
  std::memcpy(key.data(), mac.data(), key.size());
  return key;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Lengths are compared openly; only the contents of inputs of equal length are compared in
  // constant time.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<SecretKey> parse_key(std::string_view text) {
  // Strips trailing whitespace, such as the newline that load_or_create_key_file writes after the
  // key.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  std::optional<std::string> raw = base64url_decode(text);
  if (!raw) raw = base64_decode(text, sodium_base64_VARIANT_ORIGINAL);
  // Either encoding is accepted, but only if it decodes to exactly 32 bytes.
  if (!raw || raw->size() != SecretKey{}.size()) return std::nullopt;
  SecretKey key{};
  std::memcpy(key.data(), raw->data(), key.size());
  return key;
}

SecretKey load_or_create_key_file(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  // O_EXCL makes creation atomic: of processes starting at once exactly one gets a descriptor and
  // writes the key, and the others see EEXIST and go on to read it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string text = base64url_encode(random_bytes(SecretKey{}.size())) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // A partly written file would never parse for anyone, so it is removed before throwing.
    if (!written || !synced) {
      ::unlink(file.c_str());
      throw os_error("cannot write the key file " + file.string());
    }
  } else if (errno != EEXIST) {
    throw os_error("cannot create the key file " + file.string());
  }

  // Another process may have created the file a moment ago and still be writing it.
  for (int attempt = 0; attempt < 50; ++attempt) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
      throw os_error("cannot read the key file " + file.string());
    // Any group or other permission bit refuses the file, whichever process created it.
    if ((info.st_mode & 077) != 0) {
      throw std::runtime_error("the key file " + file.string() +
                               " is readable by other users; it must have mode 0600");
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    if (auto key = parse_key(text.str())) return *key;
    // A file still empty or half written fails to parse; 50 tries 20 ms apart give the writer
    // about a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the key file " + file.string() + " does not hold a 32-byte key");
}

}  // namespace kestrilo::accounts
