// Access tokens: compact JSON Web Tokens signed with HMAC-SHA256 ("HS256"). Each names its
// user and the session (refresh-token family) it belongs to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/secrets.hpp"

namespace kestrilo::accounts {

struct AccessClaims {
  std::string user_id;          // "sub"
  std::string session_id;       // "sid"
  std::int64_t issued_at = 0;   // "iat"
  std::int64_t expires_at = 0;  // "exp"
};

class AccessTokenSigner {
 public:
  explicit AccessTokenSigner(const SecretKey& key) : key_(key) {}

  std::string sign(const AccessClaims& claims) const;
  // The claims of a well-formed token with a correct signature, whether or not it expired.
  std::optional<AccessClaims> open(std::string_view token) const;

 private:
  SecretKey key_;
};

}  // namespace kestrilo::accounts
