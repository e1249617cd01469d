#pragma once

#include "feed/release_catalog.hpp"
#include "routing/request_context.hpp"
#include "routing/response.hpp"

namespace kestrilo::online {

// The download page: a small HTML page listing the published releases, newest first, each with
// its version, date and package links. The road left when the updater cannot be used.
class DownloadPageHandler {
 public:
  explicit DownloadPageHandler(const ReleaseCatalog& catalog) : catalog_(catalog) {}

  // GET /download
  Response page(const RequestContext& context) const;

 private:
  const ReleaseCatalog& catalog_;
};

}  // namespace kestrilo::online
