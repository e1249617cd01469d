// Random values, hashes and encodings shared by the account code (libsodium underneath).
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrilo::accounts {

using SecretKey = std::array<unsigned char, 32>;

// Initialises libsodium once; throws when it cannot.
void ensure_sodium();

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);
std::string hex_encode(std::string_view bytes);

// `size` random bytes from the operating system's generator.
std::string random_bytes(std::size_t size);
// A random identifier: 16 random bytes as 32 lower-case hexadecimal digits.
std::string random_id();
// A decimal code of `digits` digits, uniform, with leading zeros.
std::string random_digits(int digits);

std::string sha256_hex(std::string_view data);
std::string hmac_sha256(const SecretKey& key, std::string_view data);  // raw 32 bytes
std::string hmac_sha256_hex(const SecretKey& key, std::string_view data);
// A key of its own for each job, derived from the master key.
SecretKey derive_key(const SecretKey& master, std::string_view purpose);

bool constant_time_equal(std::string_view a, std::string_view b);

// A 32-byte key given as base64url (or standard base64) text.
std::optional<SecretKey> parse_key(std::string_view text);
// Reads the key file, or creates it with a fresh key, mode 0600, when it does not exist.
// Several processes starting at once end up with the same key.
SecretKey load_or_create_key_file(const std::filesystem::path& file);

}  // namespace kestrilo::accounts
