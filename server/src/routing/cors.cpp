#include "routing/cors.hpp"

#include <algorithm>

namespace kestrilo::online {

CorsPolicy::CorsPolicy(std::vector<std::string> allowed_origins)
    : allowed_(std::move(allowed_origins)) {}

bool CorsPolicy::allows(std::string_view origin) const {
  // Origins compare exactly (scheme, host and port as the browser serialises them).
  return std::find(allowed_.begin(), allowed_.end(), origin) != allowed_.end();
}

}  // namespace kestrilo::online
