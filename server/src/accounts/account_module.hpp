// The account module of the service: its database, its mail, the routes of the account API
// and the access-token check that the other endpoints use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/access_token_verifier.hpp"
#include "config/service_config.hpp"
#include "log/json_log.hpp"
#include "routing/router.hpp"

namespace kestrilo::accounts {

class AccountModule final : public online::AccessTokenVerifier {
 public:
  // Opens the database (applying its migrations) and the mail route; throws when either
  // cannot be opened.
  AccountModule(const online::ServiceConfig& config, online::JsonLog& log);
  ~AccountModule() override;

  // The account API under `api_base` ("/api"): "/auth/<operation>" and "/auth/account/:id".
  void add_routes(online::Router& router, const std::string& api_base);

  // Correctly signed, unexpired, and its session neither ended nor revoked.
  bool is_valid(std::string_view token) const override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrilo::accounts
