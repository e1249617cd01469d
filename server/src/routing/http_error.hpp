#pragma once

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

namespace kestrilo::online {

// The one way a handler reports a failure. The router turns it into the answer: the status
// given here and a JSON body, {"message": what()} unless the thrower supplies its own body
// (the account API answers some failures with a "msg" member instead).
class HttpError : public std::runtime_error {
 public:
  HttpError(boost::beast::http::status status, const std::string& message)
      : std::runtime_error(message), status_(status), body_({{"message", message}}) {}
  HttpError(boost::beast::http::status status, const std::string& message, nlohmann::json body)
      : std::runtime_error(message), status_(status), body_(std::move(body)) {}

  boost::beast::http::status status() const noexcept { return status_; }
  const nlohmann::json& body() const noexcept { return body_; }

 private:
  boost::beast::http::status status_;
  nlohmann::json body_;
};

}  // namespace kestrilo::online
