#include "handlers/update_feed_handler.hpp"

#include "routing/http_error.hpp"

namespace kestrilo::service {

namespace http = boost::beast::http;

UpdateFeedHandler::UpdateFeedHandler(ReleaseCatalog const& catalog, std::string public_base_url)
    : catalog_(catalog), public_base_url_(std::move(public_base_url)) {
  while (!public_base_url_.empty() && public_base_url_.back() == '/') public_base_url_.pop_back();
}

Response UpdateFeedHandler::latest(RequestContext const& context) const {
  auto const release = catalog_.newest();
  if (!release) return Response::no_content().with_header("Cache-Control", "no-cache");
  std::string base = public_base_url_;
  if (base.empty())
    base = context.scheme + "://" + std::string(context.header("Host").value_or(""));
  return Response::json(ReleaseCatalog::feed_document(*release, base))
      .with_header("Cache-Control", "no-cache");
}

Response UpdateFeedHandler::package(RequestContext const& context) const {
  auto const path =
      catalog_.package_file(context.path_param("release"), context.path_param("file"));
  if (!path) throw HttpError(http::status::not_found, "Not found");
  return Response::file_download(*path, "application/octet-stream")
      .with_header("Content-Disposition",
                   "attachment; filename=\"" + path->filename().string() + "\"");
}

}  // namespace kestrilo::service
