#pragma once

#include <string>
#include <vector>

#include "feed/release_catalog.hpp"
#include "routing/request_context.hpp"
#include "routing/response.hpp"

namespace kestrilo::online {

// Where the feed's package addresses point. Never taken from the request alone: a cache in
// front of the service keeps the feed it was given and hands it to every client.
struct PackageAddresses {
  // "https://updates.example": every package address starts with it. The one right choice
  // behind a reverse proxy.
  std::string public_base_url;
  // Without a public base: the request's host when it is one of these, else the first of them,
  // else `listen`; with the scheme and the port the connection came to.
  std::vector<std::string> service_hosts;
  std::string listen;
};

// The update feed and its packages.
class UpdateFeedHandler {
 public:
  UpdateFeedHandler(const ReleaseCatalog& catalog, PackageAddresses addresses);

  // GET /v1/latest.json: 204 while no release is published, else the newest release's feed
  // document (the updater compares versions itself).
  Response latest(const RequestContext& context) const;
  // GET /v1/releases/:release/:file: a package of a published release.
  Response package(const RequestContext& context) const;

  // What package addresses start with for this request, without a trailing "/".
  std::string base_url(const RequestContext& context) const;

 private:
  const ReleaseCatalog& catalog_;
  PackageAddresses addresses_;
};

}  // namespace kestrilo::online
