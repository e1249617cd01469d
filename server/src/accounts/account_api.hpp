// The account API over HTTP, apart from any particular server: a request under
// "/api/auth/" in, a status with a JSON body out. Every refusal carries its text both as
// `msg` and as `message`, the two fields the page reads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "accounts/account_service.hpp"

namespace kestrilo::accounts {

struct ApiRequest {
  std::string method;         // "GET", "POST", "DELETE", ...
  std::string operation;      // the path after "/auth/": "signin", "account/<id>", ...
  std::string version;        // the query's `v`; empty when absent
  std::string authorization;  // the "Authorization" header
  std::string body;
  std::string client;  // the client's address
};

struct ApiResponse {
  int status = 200;
  std::string body;  // JSON
  std::vector<std::pair<std::string, std::string>> headers;
};

class AccountApi {
 public:
  AccountApi(AccountService& service, LogSink log) : service_(service), log_(std::move(log)) {}

  ApiResponse handle(const ApiRequest& request);

 private:
  AccountService& service_;
  LogSink log_;
};

// The token of an "Authorization: Bearer <token>" header, or empty text.
std::string bearer_token(std::string_view authorization);

}  // namespace kestrilo::accounts
