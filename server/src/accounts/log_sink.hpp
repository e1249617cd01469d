// Where the account code sends its diagnostics: an event name with fields, at a level. The
// fields never hold a code, a password or a token.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace kestrilo::accounts {

enum class LogLevel { info, warn, error };

class LogSink {
 public:
  using Write =
      std::function<void(LogLevel level, std::string_view event, const nlohmann::json& fields)>;

  LogSink() = default;
  explicit LogSink(Write write) : write_(std::move(write)) {}

  explicit operator bool() const { return static_cast<bool>(write_); }

  // What happened, as a matter of course.
  void operator()(std::string_view event, const nlohmann::json& fields) const {
    write(LogLevel::info, event, fields);
  }
  // Something failed that a retry may mend.
  void warn(std::string_view event, const nlohmann::json& fields) const {
    write(LogLevel::warn, event, fields);
  }
  // Something was lost or broken that someone has to look at.
  void error(std::string_view event, const nlohmann::json& fields) const {
    write(LogLevel::error, event, fields);
  }

 private:
  void write(LogLevel level, std::string_view event, const nlohmann::json& fields) const {
    if (write_) write_(level, event, fields);
  }

  Write write_;
};

}  // namespace kestrilo::accounts
