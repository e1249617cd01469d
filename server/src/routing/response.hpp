#pragma once

#include <boost/beast/http/status.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrilo::online {

// What a handler answers. The body is either text held in memory or a file streamed from
// disk (release packages); the HTTP layer adds Content-Length, Date and the CORS headers.
struct Response {
  boost::beast::http::status status = boost::beast::http::status::ok;
  std::string content_type;
  std::string body;
  std::optional<std::filesystem::path> file;  // when set, the body is this file's bytes
  std::vector<std::pair<std::string, std::string>> headers;

  Response& with_header(std::string name, std::string value);

  static Response json(const nlohmann::json& value,
                       boost::beast::http::status status = boost::beast::http::status::ok);
  static Response text(std::string body, std::string content_type,
                       boost::beast::http::status status = boost::beast::http::status::ok);
  static Response no_content();
  static Response file_download(std::filesystem::path path, std::string content_type);
};

}  // namespace kestrilo::online
