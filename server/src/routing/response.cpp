/*
 * Builders for Response; each sets only status, content type and body or file, leaving extra
 * headers to with_header and the HTTP layer.
 */
#include "routing/response.hpp"

namespace kestrilo::online {

namespace http = boost::beast::http;

Response& Response::with_header(std::string name, std::string value) {
  // Appends without replacing, so a repeated name is sent twice; returning *this lets calls chain.
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Response Response::json(const nlohmann::json& value, http::status status) {
  Response response;
  response.status = status;
  response.content_type = "application/json";
  // Compact output; invalid UTF-8 in strings is replaced with U+FFFD instead of throwing.
  response.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return response;
}

Response Response::text(std::string body, std::string content_type, http::status status) {
  Response response;
  response.status = status;
  response.content_type = std::move(content_type);
  response.body = std::move(body);
  return response;
}

// No content type and an empty body.
Response Response::no_content() {
  Response response;
  response.status = http::status::no_content;
  return response;
}

// The status stays 200, and the body stays empty because the file supplies it.
Response Response::file_download(std::filesystem::path path, std::string content_type) {
  Response response;
  response.content_type = std::move(content_type);
  response.file = std::move(path);
  return response;
}

}  // namespace kestrilo::online
