/*
 * Checks a package against its minisign signature. The configured key is parsed, and the signature
 * is base64-decoded into the signature file's text. minisign then verifies the raw package bytes
 * against both.
 */
#include "package_signature.hpp"

#include <cstdint>
#include <span>
#include <string>

#include "kestrilo/formats/minisign.hpp"
#include "update_feed.hpp"

namespace kestrilo::updater {

// Each of the three failures has its own message, so a bad key can be told apart from a malformed
// or non-matching signature.
void verify_package(std::string_view package, std::string_view signature,
                    std::string_view public_key) {
  minisign::PublicKey key;
  try {
    key = minisign::parse_public_key(public_key);
  } catch (const minisign::FormatError& e) {
    throw UpdateError(std::string("the updater's public key is not usable: ") + e.what());
  }
  std::string signature_file;
  try {
    signature_file = minisign::base64_decode(signature);
  } catch (const minisign::FormatError&) {
    throw UpdateError("the update's signature is not valid base64");
  }
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package.data()),
                                      package.size());
  if (!minisign::verify(key, bytes, signature_file)) {
    throw UpdateError("the update's signature does not verify against the updater's public key");
  }
}

}  // namespace kestrilo::updater
