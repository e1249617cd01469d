#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo::online {

// Browser access: only the application's own page origins may call the service from a page.
// Requests without an Origin header (the native checks, the updater, tools) are not affected.
class CorsPolicy {
 public:
  explicit CorsPolicy(std::vector<std::string> allowed_origins);

  bool allows(std::string_view origin) const;

  // Headers a page may send on cross-origin requests.
  static constexpr std::string_view allowed_headers = "Authorization, Content-Type, Accept";
  // How long a browser may keep a preflight answer, in seconds.
  static constexpr std::string_view max_age = "600";

 private:
  std::vector<std::string> allowed_;
};

}  // namespace kestrilo::online
