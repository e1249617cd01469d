/*
 * Signs and checks access tokens in the compact header.payload.signature form. sign serialises the
 * four claims as JSON, base64url-encodes the fixed header and the payload, and appends the
 * base64url HMAC-SHA256 of those two parts under the key. open reverses this, refusing oversized,
 * malformed, foreign-header or wrongly signed tokens before it reads any claim, and leaves expiry
 * to its caller.
 */
#include "accounts/access_token.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "kestrilo/formats/json_text.hpp"

namespace kestrilo::accounts {
namespace {

// Oversized tokens are refused before any splitting, decoding or hashing.
constexpr std::size_t kMaxTokenLength = 2048;

const std::string& encoded_header() {
  static const std::string header = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  return header;
}

}  // namespace

std::string AccessTokenSigner::sign(const AccessClaims& claims) const {
  const nlohmann::json payload = {{"sub", claims.user_id},
                                  {"sid", claims.session_id},
                                  {"iat", claims.issued_at},
                                  {"exp", claims.expires_at}};
  std::string token = encoded_header() + "." + base64url_encode(payload.dump());
  // The signature covers the header and payload joined by the dot, exactly the text open hashes
  // later.
  token += "." + base64url_encode(hmac_sha256(key_, token));
  return token;
}

std::optional<AccessClaims> AccessTokenSigner::open(std::string_view token) const {
  if (token.size() > kMaxTokenLength) return std::nullopt;
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // Only the one header this service writes is accepted, so no other algorithm can sneak in.
  if (token.substr(0, first) != encoded_header()) return std::nullopt;
  const std::optional<std::string> signature = base64url_decode(token.substr(second + 1));
  // The signature is checked, in constant time, before the payload is decoded, so the claims of a
  // badly signed token are never read.
  if (!signature || !constant_time_equal(*signature, hmac_sha256(key_, token.substr(0, second)))) {
    return std::nullopt;
  }
  const std::optional<std::string> payload =
      base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  const std::optional<nlohmann::json> read = formats::read_json_text(*payload);
  if (!read || !read->is_object()) return std::nullopt;
  const nlohmann::json& claims = *read;
  const auto sub = claims.find("sub");
  const auto sid = claims.find("sid");
  const auto iat = claims.find("iat");
  const auto exp = claims.find("exp");
  // iat and exp must be JSON integers, so 1.5 or "100" is refused.
  if (sub == claims.end() || !sub->is_string() || sid == claims.end() || !sid->is_string() ||
      iat == claims.end() || !iat->is_number_integer() || exp == claims.end() ||
      !exp->is_number_integer()) {
    return std::nullopt;
  }
  return AccessClaims{sub->get<std::string>(), sid->get<std::string>(), iat->get<std::int64_t>(),
                      exp->get<std::int64_t>()};
}

}  // namespace kestrilo::accounts
