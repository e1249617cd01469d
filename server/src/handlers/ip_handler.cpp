/*
 * Answers the ip endpoint. It first checks a bearer token when the options require one, then
 * locates the resolved client address. It scores that address's risk, taking into account whether
 * the request shows signs of passing through a proxy. The JSON answer, marked no-store, carries
 * only the location fields the locator found.
 */
#include "handlers/ip_handler.hpp"

#include <nlohmann/json.hpp>

#include "routing/http_error.hpp"

namespace kestrilo::online {

namespace http = boost::beast::http;

IpHandler::IpHandler(const IpLocator& locator, RiskHeuristic risk,
                     const ClientAddressResolver& clients, const AccessTokenVerifier* verifier,
                     Options options)
    : locator_(locator),
      risk_(std::move(risk)),
      clients_(clients),
      verifier_(verifier),
      options_(options) {}

bool IpHandler::carries_forwarding_headers(const RequestContext& context) const {
  // From a trusted hop the forwarding header is expected, so its mere presence proves nothing.
  // From any other peer, any one of the listed headers counts as a proxy sign.
  if (clients_.is_trusted(context.peer)) {
    // Our own reverse proxy wrote the forwarding header; it tells of another proxy only when
    // hops stand in it in front of the client it names.
    return clients_.resolve_chain(context.request, context.peer).forwarded_from_beyond;
  }
  for (const auto* name : {"Via", "Forwarded", "X-Forwarded-For", "X-Real-IP", "X-Client-IP",
                           "Client-IP", "X-Proxy-ID", "X-ProxyUser-Ip"}) {
    if (context.header(name)) return true;
  }
  return false;
}

Response IpHandler::ip_information(const RequestContext& context) const {
  if (options_.require_access_token) {
    const auto token = context.bearer_token();
    // A missing token, no configured verifier, and a token the verifier rejects all give the same
    // 401.
    if (!token || !verifier_ || !verifier_->is_valid(*token)) {
      throw HttpError(http::status::unauthorized, "Unauthorized");
    }
  }

  const auto location = locator_.locate(context.client);
  const auto risk = risk_.assess({context.client, location, carries_forwarding_headers(context)});

  nlohmann::json answer = {
      {"ip", context.client.to_string()}, {"score", risk.score}, {"quality", risk.quality}};
  if (location.country) answer["country"] = *location.country;
  if (location.country_code) answer["countryCode"] = *location.country_code;
  if (location.city) answer["city"] = *location.city;
  if (location.timezone) answer["timezone"] = *location.timezone;
  return Response::json(answer).with_header("Cache-Control", "no-store");
}

}  // namespace kestrilo::online
