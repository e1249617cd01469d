#pragma once

#include "remote_config/desktop_config_source.hpp"
#include "routing/request_context.hpp"
#include "routing/response.hpp"

namespace kestrilo::online {

// GET /v1/desktop-config.json?channel=&platform=&appVersion=&installationId=
class DesktopConfigHandler {
 public:
  explicit DesktopConfigHandler(const DesktopConfigSource& source);

  Response desktop_config(const RequestContext& context) const;

  // Longest value accepted for any of the query parameters.
  static constexpr std::size_t max_parameter_length = 128;

 private:
  const DesktopConfigSource& source_;
};

}  // namespace kestrilo::online
