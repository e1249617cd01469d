/*
 * Serves the desktop configuration: reads channel, platform and appVersion from the query, answers
 * 400 for any value over max_parameter_length, and returns the source's document for that query as
 * JSON marked no-cache.
 */
#include "handlers/desktop_config_handler.hpp"

#include "routing/http_error.hpp"

namespace kestrilo::online {

namespace http = boost::beast::http;

DesktopConfigHandler::DesktopConfigHandler(const DesktopConfigSource& source) : source_(source) {}

Response DesktopConfigHandler::desktop_config(const RequestContext& context) const {
  // A missing parameter becomes an empty string rather than an error.
  auto param = [&](const char* name) {
    auto value = context.query_param(name).value_or("");
    if (value.size() > max_parameter_length) {
      throw HttpError(http::status::bad_request, std::string("Parameter ") + name + " too long");
    }
    return value;
  };
  DesktopConfigQuery query{param("channel"), param("platform"), param("appVersion")};
  // The installation id is accepted but neither stored nor logged.
  param("installationId");
  return Response::json(source_.document_for(query)).with_header("Cache-Control", "no-cache");
}

}  // namespace kestrilo::online
