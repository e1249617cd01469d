/*
 * Reads and writes minisign-style keys and signatures with libsodium: Ed25519 keys carry an
 * eight-byte key id, and signatures are detached and made over a BLAKE2b-512 hash of the message.
 * Keys and signatures are stored as base64 lines under an "untrusted comment:" line, and a public
 * key can also be wrapped once more in base64 as a single-line setting. sign writes four lines:
 * the untrusted comment, the "ED" signature, the trusted comment, and a second signature that
 * binds that comment to the first. verify reads the same four positions back and answers false,
 * not an exception, on malformed text. The functions that generate, sign, verify or handle secret
 * keys call ensure_sodium first.
 */
#include "kestrilo/formats/minisign.hpp"

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kestrilo::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void ensure_sodium() {
  // sodium_init returns 0 on first success and 1 when already initialised, so only a negative
  // result is a failure and repeated calls are harmless.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

// Reinterprets the characters in place without copying, so the span is valid only while the viewed
// text lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// A final newline adds no empty last line, but blank lines in the middle stay as empty entries.
// The views point into text, which must outlive the result.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(trim_line_end(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The "ED" algorithm signs this unkeyed 64-byte hash instead of the message, so sign and verify
// must hash the same way.
std::array<std::uint8_t, 64> prehash(std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> hash{};
  crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
  return hash;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // The length counts a terminating NUL, e.g. 57 for 42 bytes: 56 characters plus the NUL.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL, leaving e.g. the 56 characters of a 42-byte public key.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string base64_decode(std::string_view text) {
  // The alphabet of RFC 4648 section 4, read strictly: whole groups of four characters, "="
  // only as the one or two last characters of the last group, and the bits that the padding
  // leaves over all zero, so that one byte string has exactly one text.
  const auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) throw FormatError("not base64: the length is not a multiple of 4");
  std::size_t padding = 0;
  // A non-empty text whose length is a multiple of 4 has at least four characters, so text[size -
  // 2] exists. A "=" anywhere else falls in the data range and is refused as outside the alphabet.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < data; ++i) {
    const int value = value_of(text[i]);
    if (value < 0)
      throw FormatError("not base64: byte " + std::to_string(i) + " is outside the alphabet");
    // Six bits per character; after four characters bits holds 24 bits, emitted as three bytes
    // with the highest first.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xFF));
      out.push_back(static_cast<char>((bits >> 8) & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
      count = 0;
    }
  }
  // Two characters leave 4 bits over, three leave 2; one alone is no byte at all.
  if (count == 2 && padding == 2 && (bits & 0x0F) == 0) {
    out.push_back(static_cast<char>((bits >> 4) & 0xFF));
  } else if (count == 3 && padding == 1 && (bits & 0x03) == 0) {
    out.push_back(static_cast<char>((bits >> 10) & 0xFF));
    out.push_back(static_cast<char>((bits >> 2) & 0xFF));
  } else if (count != 0 || padding != 0) {
    throw FormatError("not base64: bad padding");
  }
  return out;
}

PublicKey SecretKey::public_key() const {
  PublicKey pk;
  pk.key_id = key_id;
  // libsodium's 64-byte Ed25519 secret key is the 32-byte seed followed by the public key, so the
  // second half is the public key.
  std::memcpy(pk.key.data(), key.data() + 32, 32);
  return pk;
}

SecretKey generate_secret_key() {
  ensure_sodium();
  SecretKey key;
  std::array<std::uint8_t, 32> pk{};
  // The separate public key is discarded; public_key() recovers it from the secret key's second
  // half.
  crypto_sign_keypair(pk.data(), key.key.data());
  // The id is eight random bytes unrelated to the key material; verify uses it to reject
  // signatures that name another key.
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

std::string key_id_hex(const KeyId& id) {
  // minisign reads the id as a little-endian number and prints it in hexadecimal.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  // Example: id bytes 01 02 … 08 print as "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    text.push_back(digits[*it >> 4]);
    text.push_back(digits[*it & 0x0F]);
  }
  return text;
}

std::string public_key_file(const PublicKey& key) {
  // "Ed" + 8 id bytes + 32 key bytes = 42 bytes, which base64 turns into exactly 56 characters,
  // the length parse_public_key tests against.
  std::vector<std::uint8_t> raw{'E', 'd'};
  raw.insert(raw.end(), key.key_id.begin(), key.key_id.end());
  raw.insert(raw.end(), key.key.begin(), key.key.end());
  return std::string(kUntrustedPrefix) + "minisign public key " + key_id_hex(key.key_id) + "\n" +
         base64_encode(raw) + "\n";
}

std::string public_key_setting(const PublicKey& key) {
  // Encodes the whole two-line file as one line with no newline, so it fits in a single setting
  // value.
  return base64_encode(bytes_of(public_key_file(key)));
}

PublicKey parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  // A file's key line is exactly 56 characters and a file has two lines, so only a single longer
  // line is taken as the setting form. The decoded temporary lives until the recursive call
  // returns.
  if (lines.size() == 1 && lines[0].size() > 56) {
    // The setting form: the file text encoded once more.
    return parse_public_key(base64_decode(lines[0]));
  }
  std::string_view key_line;
  // The key is the first non-blank line without the untrusted prefix. If there is none, key_line
  // stays empty, decodes to nothing and fails the size check.
  for (auto line : lines) {
    if (!line.empty() && !line.starts_with(kUntrustedPrefix)) {
      key_line = line;
      break;
    }
  }
  const auto raw = base64_decode(key_line);
  // 42 = 2 algorithm bytes + 8 id bytes + 32 key bytes.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') {
    throw FormatError("not a minisign Ed25519 public key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

// Secret key layout: "Ed", KDF "\0\0" (none), checksum "B2", 32 bytes salt, 8 bytes
// opslimit, 8 bytes memlimit, then key id (8), secret key (64) and a BLAKE2b-256 checksum
// of "Ed" || key id || secret key (32).
std::string secret_key_file(const SecretKey& key) {
  ensure_sodium();
  // After these six bytes come 48 zero bytes, so the id lands at offset 54, the key at 62 and the
  // checksum at 126, 158 bytes in all. These are the offsets parse_secret_key reads.
  std::vector<std::uint8_t> raw{'E', 'd', 0, 0, 'B', '2'};
  // Salt, opslimit and memlimit stay zero because no key derivation is used.
  raw.resize(raw.size() + 32 + 8 + 8, 0);
  raw.insert(raw.end(), key.key_id.begin(), key.key_id.end());
  raw.insert(raw.end(), key.key.begin(), key.key.end());
  std::vector<std::uint8_t> checked{'E', 'd'};
  checked.insert(checked.end(), key.key_id.begin(), key.key_id.end());
  checked.insert(checked.end(), key.key.begin(), key.key.end());
  std::array<std::uint8_t, 32> checksum{};
  crypto_generichash(checksum.data(), checksum.size(), checked.data(), checked.size(), nullptr, 0);
  raw.insert(raw.end(), checksum.begin(), checksum.end());
  std::string text = std::string(kUntrustedPrefix) + "minisign secret key (unencrypted)\n" +
                     base64_encode(raw) + "\n";
  // Wipes the working buffers that hold the raw key bytes.
  sodium_memzero(raw.data(), raw.size());
  sodium_memzero(checked.data(), checked.size());
  return text;
}

SecretKey parse_secret_key(std::string_view text) {
  ensure_sodium();
  std::string_view key_line;
  for (auto line : lines_of(text)) {
    if (!line.empty() && !line.starts_with(kUntrustedPrefix)) {
      key_line = line;
      break;
    }
  }
  auto raw = base64_decode(key_line);
  // 158 bytes matches secret_key_file's layout, and "B2" names the BLAKE2b checksum.
  if (raw.size() != 158 || raw.compare(0, 2, "Ed") != 0 || raw.compare(4, 2, "B2") != 0) {
    throw FormatError("not a minisign Ed25519 secret key");
  }
  // Bytes 2 and 3 name the key-derivation function. Anything but two zero bytes means the stored
  // key bytes are encrypted.
  if (raw[2] != 0 || raw[3] != 0) {
    throw FormatError("the secret key is encrypted; give an unencrypted key");
  }
  SecretKey key;
  std::memcpy(key.key_id.data(), raw.data() + 54, 8);
  std::memcpy(key.key.data(), raw.data() + 62, 64);
  // Rebuilds "Ed" || id || secret key, 2 + 72 = 74 bytes, from the same offsets the key was copied
  // from.
  std::string checked = "Ed" + raw.substr(54, 72);
  std::array<std::uint8_t, 32> checksum{};
  crypto_generichash(checksum.data(), checksum.size(),
                     reinterpret_cast<const unsigned char*>(checked.data()), checked.size(),
                     nullptr, 0);
  // sodium_memcmp compares in constant time. The result is kept so both buffers are wiped before
  // any throw.
  const bool intact = sodium_memcmp(checksum.data(), raw.data() + 126, 32) == 0;
  sodium_memzero(raw.data(), raw.size());
  sodium_memzero(checked.data(), checked.size());
  if (!intact) throw FormatError("the secret key's checksum does not match");
  return key;
}

std::string sign(const SecretKey& key, std::span<const std::uint8_t> message,
                 std::string_view trusted_comment, std::string_view untrusted_comment) {
  ensure_sodium();
  // A newline inside a comment would shift the fixed line positions that verify reads.
  if (trusted_comment.find('\n') != std::string_view::npos ||
      untrusted_comment.find('\n') != std::string_view::npos) {
    throw FormatError("a comment must be one line");
  }
  const auto hash = prehash(message);
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), key.key.data());

  // 2 + 8 + 64 = 74 bytes, the size verify requires; "ED" marks the prehashed variant.
  std::vector<std::uint8_t> signature_line{'E', 'D'};
  signature_line.insert(signature_line.end(), key.key_id.begin(), key.key_id.end());
  signature_line.insert(signature_line.end(), signature.begin(), signature.end());

  // The global signature covers the signature bytes followed by the trusted comment, so changing
  // either breaks it. The untrusted comment is covered by nothing.
  std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(),
                       key.key.data());

  return std::string(kUntrustedPrefix) + std::string(untrusted_comment) + "\n" +
         base64_encode(signature_line) + "\n" + std::string(kTrustedPrefix) +
         std::string(trusted_comment) + "\n" + base64_encode(global) + "\n";
}

bool verify(const PublicKey& key, std::span<const std::uint8_t> message,
            std::string_view signature_file) {
  ensure_sodium();
  const auto lines = lines_of(signature_file);
  // Lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return false;
  }
  std::string signature_line, global;
  try {
    signature_line = base64_decode(lines[1]);
    global = base64_decode(lines[3]);
  } catch (const FormatError&) {
    return false;
  }
  // Only "ED" signatures of exactly this size are accepted. The embedded id must equal the key's,
  // so another key's signature fails before any cryptography.
  if (signature_line.size() != 74 || global.size() != 64 ||
      signature_line.compare(0, 2, "ED") != 0 ||
      std::memcmp(signature_line.data() + 2, key.key_id.data(), 8) != 0) {
    return false;
  }
  // Skips the 2 algorithm bytes and the 8 id bytes.
  const auto* signature = reinterpret_cast<const unsigned char*>(signature_line.data() + 10);
  const auto hash = prehash(message);
  if (crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.key.data()) != 0) {
    return false;
  }
  // The text after the prefix, line ends already trimmed by lines_of, must be byte for byte what
  // sign appended.
  const auto trusted = lines[2].substr(kTrustedPrefix.size());
  std::string global_message(signature_line.data() + 10, 64);
  global_message.append(trusted);
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                     reinterpret_cast<const unsigned char*>(global_message.data()),
                                     global_message.size(), key.key.data()) == 0;
}

}  // namespace kestrilo::minisign
