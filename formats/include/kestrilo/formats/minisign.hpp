#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrilo::minisign {

// Ed25519 keys and signatures in minisign's file formats. Signatures are always of the
// prehashed kind ("ED": the signed message is the BLAKE2b-512 hash of the file), and the
// trusted comment is covered by the global signature.

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct SecretKey {
  KeyId key_id{};
  std::array<std::uint8_t, 64> key{};  // libsodium's secret key: seed and public key
  PublicKey public_key() const;
};

// A fresh key pair from the operating system's random source.
SecretKey generate_secret_key();

// The key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string key_id_hex(const KeyId& id);

// Public key file: "untrusted comment: minisign public key <ID>\n<base64>\n".
std::string public_key_file(const PublicKey& key);
// The public key file's whole text, base64-encoded once more (152 characters): the form in
// which the application carries its update key.
std::string public_key_setting(const PublicKey& key);
// Reads a public key from its file text, its key line alone, or the setting form.
PublicKey parse_public_key(std::string_view text);

// Secret key file, unencrypted (key derivation "none", BLAKE2b checksum). It must be kept
// readable by its owner only.
std::string secret_key_file(const SecretKey& key);
// Reads an unencrypted secret key file and checks its checksum.
SecretKey parse_secret_key(std::string_view text);

// The complete text of a ".minisig" file for `message`.
std::string sign(const SecretKey& key, std::span<const std::uint8_t> message,
                 std::string_view trusted_comment, std::string_view untrusted_comment);

// Whether `signature_file` is a valid signature of `message` by `key` (both signatures, the
// key id and the trusted comment's coverage checked).
bool verify(const PublicKey& key, std::span<const std::uint8_t> message,
            std::string_view signature_file);

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Throws FormatError for text that is not standard base64.
std::string base64_decode(std::string_view text);

}  // namespace kestrilo::minisign
