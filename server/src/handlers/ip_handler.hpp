#pragma once

#include "auth/access_token_verifier.hpp"
#include "geo/ip_locator.hpp"
#include "geo/risk_assessment.hpp"
#include "http/client_address.hpp"
#include "routing/request_context.hpp"
#include "routing/response.hpp"

namespace kestrilo::service {

// GET <api base>/ip: the address the request came from, where it is and how risky it looks.
// Answered under every host name of the service; the first label of "<session>.<host>" is
// the caller's session id and changes nothing in the answer.
class IpHandler {
 public:
  struct Options {
    bool require_access_token = false;  // answer 401 unless a valid bearer token comes along
  };

  IpHandler(IpLocator const& locator, RiskHeuristic risk, ClientAddressResolver const& clients,
            AccessTokenVerifier const* verifier, Options options);

  Response ip_information(RequestContext const& context) const;

 private:
  bool carries_forwarding_headers(RequestContext const& context) const;

  IpLocator const& locator_;
  RiskHeuristic risk_;
  ClientAddressResolver const& clients_;
  AccessTokenVerifier const* verifier_;
  Options options_;
};

}  // namespace kestrilo::service
