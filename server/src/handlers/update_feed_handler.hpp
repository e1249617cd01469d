#pragma once

#include <string>

#include "feed/release_catalog.hpp"
#include "routing/request_context.hpp"
#include "routing/response.hpp"

namespace kestrilo::service {

// The update feed and its packages.
class UpdateFeedHandler {
 public:
  // `public_base_url`: where package addresses start ("https://updates.example"); empty:
  // the scheme and host the request came to.
  UpdateFeedHandler(ReleaseCatalog const& catalog, std::string public_base_url);

  // GET /v1/latest.json: 204 while no release is published, else the newest release's feed
  // document (the updater compares versions itself).
  Response latest(RequestContext const& context) const;
  // GET /v1/releases/:release/:file: a package of a published release.
  Response package(RequestContext const& context) const;

 private:
  ReleaseCatalog const& catalog_;
  std::string public_base_url_;
};

}  // namespace kestrilo::service
