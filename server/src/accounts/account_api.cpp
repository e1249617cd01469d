/*
 * Turns an ApiRequest into an ApiResponse: handle checks the operation name, the HTTP method it
 * requires and the API version, then reads the bearer token and the JSON body and calls the
 * matching AccountService method. Refusals travel as exceptions: Refused for bad input found here,
 * AccountError from the service, each mapped to a status. Any other exception becomes 500, except
 * storage unavailability, which is rethrown. Every response handle returns is built by answer, so
 * each carries Cache-Control: no-store.
 */
#include "accounts/account_api.hpp"

#include <array>
#include <cctype>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "kestrilo/formats/rfc3339.hpp"

#include "storage/database.hpp"

namespace kestrilo::accounts {
namespace {

using json = nlohmann::json;

constexpr std::string_view kAccountPrefix = "account/";

// Thrown inside handle for input refused before the service is called, and caught there to become
// a refusal.
struct Refused {
  int status;
  std::string text;
};

ApiResponse answer(int status, const json& body) {
  ApiResponse response;
  response.status = status;
  response.body = body.dump();
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

ApiResponse refusal(int status, std::string_view text) {
  return answer(status, {{"success", false}, {"msg", text}, {"message", text}});
}

// A value outside the listed kinds falls through to 500.
int status_of(Refusal kind) {
  switch (kind) {
    case Refusal::invalid_input:
      return 400;
    case Refusal::unauthorized:
      return 401;
    case Refusal::forbidden:
      return 403;
    case Refusal::rate_limited:
      return 429;
    case Refusal::busy:
      return 503;
  }
  return 500;
}

ApiResponse refused(const AccountError& error) {
  ApiResponse response = refusal(status_of(error.kind()), error.what());
  // Only rate-limited and busy refusals tell the client when to retry, using the value the error
  // carries.
  if (error.kind() == Refusal::rate_limited || error.kind() == Refusal::busy) {
    response.headers.emplace_back("Retry-After", std::to_string(error.retry_after()));
  }
  return response;
}

json parse_body(const std::string& body) {
  // Parsed without exceptions, so bad JSON yields a discarded value that fails the object check;
  // an empty body counts as an empty object.
  json parsed = json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (!parsed.is_object()) throw Refused{400, "Invalid request body"};
  return parsed;
}

// A text field of the body; absent counts as empty, any other type is refused.
std::string field(const json& body, const char* name) {
  const auto it = body.find(name);
  // A null field counts as absent, so {"email": null} reads as empty text.
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) throw Refused{400, std::string("\"") + name + "\" must be text"};
  return it->get<std::string>();
}

json success(std::string_view text) {
  return {{"success", true}, {"msg", text}, {"message", text}};
}

json token_body(const TokenPair& pair) {
  return {{"success", true},
          {"accessToken", pair.access_token},
          {"refreshToken", pair.refresh_token},
          {"expiresIn", pair.expires_in}};
}

}  // namespace

std::string bearer_token(std::string_view authorization) {
  constexpr std::string_view scheme = "bearer ";
  // The scheme is matched case-insensitively and needs at least one character after it; only
  // spaces are trimmed, so "bearer  abc " gives abc.
  if (authorization.size() <= scheme.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return {};
  }
  std::string_view token = authorization.substr(scheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  return std::string(token);
}

ApiResponse AccountApi::handle(const ApiRequest& request) {
  const std::string& op = request.operation;
  const bool is_account = op.starts_with(kAccountPrefix);
  // account/<id> takes DELETE, user takes GET, and every other operation takes POST.
  const std::string method = is_account ? "DELETE" : (op == "user" ? "GET" : "POST");
  static constexpr std::array kOperations = {
      "signup", "verify", "signin",         "refresh",        "logout",
      "user",   "resend", "changepassword", "forgotpassword", "resetpassword"};
  // An account operation is known only with a non-empty id and no further slash: account/ and
  // account/a/b both answer 404.
  const bool known =
      is_account ? op.size() > kAccountPrefix.size() &&
                       op.find('/', kAccountPrefix.size()) == std::string::npos
                 : std::find(kOperations.begin(), kOperations.end(), op) != kOperations.end();
  // Checks run in this order: an unknown operation answers 404, a wrong method 405 with Allow,
  // then a version other than absent or 1 answers 400.
  if (!known) return refusal(404, "Not found");
  if (request.method != method) {
    ApiResponse response = refusal(405, "Method not allowed");
    response.headers.emplace_back("Allow", method);
    return response;
  }
  if (!request.version.empty() && request.version != "1") {
    return refusal(400, "Unsupported API version");
  }

  // The token is read for every operation; it is empty when the header is absent or names another
  // scheme.
  const std::string token = bearer_token(request.authorization);
  const std::string& client = request.client;
  try {
    if (is_account) {
      service_.delete_account(token, op.substr(kAccountPrefix.size()));
      return answer(200, success("Account deleted"));
    }
    if (op == "user") {
      const UserRecord user = service_.user(token);
      return answer(200,
                    {{"id", user.id},
                     {"email", user.email},
                     {"createdAt", formats::format_rfc3339(std::chrono::system_clock::time_point(
                                       std::chrono::seconds(user.created_at)))}});
    }
    // The body is parsed only after the account and user operations, which ignore it.
    const json body = parse_body(request.body);
    if (op == "signup") {
      service_.signup(field(body, "email"), field(body, "password"), client);
      return answer(200, success("Signup successful, verification code sent"));
    }
    if (op == "verify") {
      const std::string access = service_.verify(field(body, "email"), field(body, "code"), client);
      return answer(200, {{"success", true}, {"accessToken", access}});
    }
    if (op == "signin") {
      return answer(
          200, token_body(service_.signin(field(body, "email"), field(body, "password"), client)));
    }
    if (op == "refresh")
      return answer(200, token_body(service_.refresh(field(body, "refreshToken"))));
    if (op == "logout") {
      service_.logout(token);
      return answer(200, {{"success", true}});
    }
    if (op == "resend") {
      service_.resend(field(body, "email"), client);
      return answer(200, success("Verification code sent"));
    }
    if (op == "changepassword") {
      service_.change_password(token, field(body, "currentPassword"), field(body, "newPassword"));
      return answer(200, success("Password changed successfully"));
    }
    if (op == "forgotpassword") {
      service_.forgot_password(field(body, "email"), client);
      return answer(200, success("Recovery code sent to your email"));
    }
    // reset_password is the only known operation left by this point.
    service_.reset_password(field(body, "email"), field(body, "code"), field(body, "newPassword"),
                            client);
    return answer(200, success("Password reset successfully"));
  } catch (const Refused& refused) {
    return refusal(refused.status, refused.text);
  } catch (const AccountError& error) {
    return refused(error);
  } catch (const std::exception& error) {
    // Storage that cannot serve at the moment is answered by the dispatcher: 503, Retry-After.
    if (storage::is_unavailable(error)) throw;
    // Other failures are logged only when a sink was given, and the client sees only a generic
    // 500.
    if (log_) log_("account_request_failed", {{"operation", op}, {"error", error.what()}});
    return refusal(500, "Internal server error");
  }
}

}  // namespace kestrilo::accounts
