/*
 * Hashes passwords with Argon2id at the hasher's own cost into libsodium's string form, checks a
 * password against such a string, and tells whether a stored string was made at another cost. The
 * constructor initialises libsodium and hashes 16 random bytes once, so that verify_dummy runs a
 * full verification against a hash no typed password matches.
 */
#include "accounts/password_hasher.hpp"

#include <stdexcept>

#include <sodium.h>

#include "accounts/secrets.hpp"

namespace kestrilo::accounts {

PasswordCost PasswordCost::interactive() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

PasswordCost PasswordCost::minimum() {
  return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

PasswordHasher::PasswordHasher(PasswordCost cost) : cost_(cost) {
  ensure_sodium();
  dummy_hash_ = hash(random_bytes(16));
}

std::string PasswordHasher::hash(std::string_view password) const {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost_.opslimit, cost_.memlimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("out of memory while hashing a password");
  }
  return out;
}

bool PasswordHasher::verify(std::string_view stored_hash, std::string_view password) const {
  // libsodium reads the stored hash as a NUL-terminated C string, and a string_view need not end
  // in one, so a copy supplies the terminator.
  const std::string terminated(stored_hash);
  return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
}

bool PasswordHasher::needs_rehash(std::string_view stored_hash) const {
  const std::string terminated(stored_hash);
  return crypto_pwhash_str_needs_rehash(terminated.c_str(), cost_.opslimit, cost_.memlimit) != 0;
}

void PasswordHasher::verify_dummy(std::string_view password) const {
  (void)verify(dummy_hash_, password);
}

}  // namespace kestrilo::accounts
