/*
 * Writes each log record as one JSON line. The caller's fields get the event, the level and a UTC
 * time, and are then serialized outside the lock. Only the write and the flush happen under the
 * mutex, so lines from different threads never interleave. Records below the threshold are dropped
 * before any of this work.
 */
#include "log/json_log.hpp"

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>

namespace kestrilo::online {

namespace {

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warn:
      return "warn";
    case LogLevel::error:
      return "error";
  }
  // Reached only for a value outside the four named levels.
  return "info";
}

// RFC 3339 in UTC with milliseconds.
std::string now_utc() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::system_clock::to_time_t(now);
  // This is the millisecond within the current second: an epoch count ending in 1234 ms gives 234,
  // printed as ".234", and 7 prints as ".007".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace

JsonLog::JsonLog(std::FILE* out, LogLevel threshold) : out_(out), threshold_(threshold) {}

void JsonLog::write(LogLevel level, std::string_view event, nlohmann::json fields) {
  if (!enabled(level)) return;
  // A non-object such as 5 becomes {"value":5}, so the keys below can be added.
  if (!fields.is_object()) fields = nlohmann::json{{"value", std::move(fields)}};
  // These three keys overwrite any caller field of the same name.
  fields["event"] = event;
  fields["level"] = level_name(level);
  fields["time"] = now_utc();
  // Invalid UTF-8 in a field is replaced rather than thrown.
  std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

LogLevel parse_log_level(std::string_view text) {
  if (text == "debug") return LogLevel::debug;
  if (text == "info") return LogLevel::info;
  if (text == "warn") return LogLevel::warn;
  if (text == "error") return LogLevel::error;
  throw std::invalid_argument("unknown log level \"" + std::string(text) + "\"");
}

}  // namespace kestrilo::online
