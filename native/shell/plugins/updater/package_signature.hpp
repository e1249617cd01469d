#pragma once
// The package's signature: the base64 of a complete minisign signature file (prehashed
// Ed25519, trusted comment covered by the global signature), checked against the configured
// public key (the base64 of the two-line minisign public key text).

#include <string_view>

namespace kestrilo::updater {

// Throws UpdateError unless `package` verifies.
void verify_package(std::string_view package, std::string_view signature,
                    std::string_view public_key);

}  // namespace kestrilo::updater
