#pragma once

#include <string_view>

namespace kestrilo::online {

// Tells whether an access token that the account API issued is valid now. Implemented by the
// account module; endpoints that may require a signed-in caller take one. When the accounts'
// storage cannot serve it throws the storage's error, which the dispatcher answers 503, so that a
// good token is not taken for a bad one.
class AccessTokenVerifier {
 public:
  virtual ~AccessTokenVerifier() = default;
  virtual bool is_valid(std::string_view token) const = 0;
};

}  // namespace kestrilo::online
