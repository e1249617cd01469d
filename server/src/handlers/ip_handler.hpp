#pragma once

#include "auth/access_token_verifier.hpp"
#include "geo/ip_locator.hpp"
#include "geo/risk_assessment.hpp"
#include "http/client_address.hpp"
#include "routing/request_context.hpp"
#include "routing/response.hpp"

namespace kestrilo::online {

// GET <api base>/ip: the address the request came from, where it is and how risky it looks.
// Answered under every host name of the service; the first label of "<session>.<host>" is
// the caller's session id and changes nothing in the answer.
class IpHandler {
 public:
  struct Options {
    bool require_access_token = false;  // answer 401 unless a valid bearer token comes along
  };

  IpHandler(const IpLocator& locator, RiskHeuristic risk, const ClientAddressResolver& clients,
            const AccessTokenVerifier* verifier, Options options);

  Response ip_information(const RequestContext& context) const;

 private:
  bool carries_forwarding_headers(const RequestContext& context) const;

  const IpLocator& locator_;
  RiskHeuristic risk_;
  const ClientAddressResolver& clients_;
  const AccessTokenVerifier* verifier_;
  Options options_;
};

}  // namespace kestrilo::online
