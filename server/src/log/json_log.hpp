#pragma once

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kestrilo::online {

enum class LogLevel { debug, info, warn, error };

// Structured log: one JSON object per line, {"event":..., "level":..., "time":..., ...fields}.
// Safe to call from any thread. Callers never pass secrets (tokens, passwords, codes, bodies).
class JsonLog {
 public:
  explicit JsonLog(std::FILE* out = stdout, LogLevel threshold = LogLevel::info);

  void write(LogLevel level, std::string_view event,
             nlohmann::json fields = nlohmann::json::object());
  void info(std::string_view event, nlohmann::json fields = nlohmann::json::object()) {
    write(LogLevel::info, event, std::move(fields));
  }
  void warn(std::string_view event, nlohmann::json fields = nlohmann::json::object()) {
    write(LogLevel::warn, event, std::move(fields));
  }
  void error(std::string_view event, nlohmann::json fields = nlohmann::json::object()) {
    write(LogLevel::error, event, std::move(fields));
  }
  bool enabled(LogLevel level) const { return level >= threshold_; }
  void set_threshold(LogLevel level) { threshold_ = level; }

 private:
  std::FILE* out_;
  LogLevel threshold_;
  std::mutex mutex_;
};

// "debug", "info", "warn" or "error"; throws std::invalid_argument for anything else.
LogLevel parse_log_level(std::string_view text);

}  // namespace kestrilo::online
