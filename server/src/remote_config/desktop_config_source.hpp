#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "log/json_log.hpp"

namespace kestrilo::online {

struct DesktopConfigQuery {
  std::string channel;
  std::string platform;
  std::string app_version;
};

// The remote configuration document the desktop application reads at start and every five
// minutes. Built from the service's built-in document, laid over by the configuration file:
//
//   {
//     "defaults":  { field: value, ... },                   for everyone
//     "channels":  { "<channel>": { field: value } },       then per channel ("stable", ...)
//     "platforms": { "<platform>": { field: value } },      then per platform ("win", "mac")
//     "overrides": [ { "channel": "beta", "platform": "win",  then every matching override,
//                      "values": { field: value } } ]         in order (a missing key matches all)
//   }
//
// Each layer replaces whole fields, one level deep; a field set to null stays null. A field
// the application reads must be text (the links, API bases and minimum version may be null):
// a file that gives one another type is refused like a misshapen one. The document always
// carries schemaVersion "1.0" (the form this service writes) and generatedAt (when the file
// last changed). The file is read again when it changes; a file that turns unreadable or
// misshapen keeps the last good one in force.
class DesktopConfigSource {
 public:
  // Throws std::runtime_error when a given file cannot be read or has the wrong shape.
  DesktopConfigSource(nlohmann::json built_in, std::optional<std::filesystem::path> file,
                      JsonLog& log);

  nlohmann::json document_for(const DesktopConfigQuery& query) const;

  // The built-in document: the build settings' API base, extension and legal links.
  static nlohmann::json built_in_document();

 private:
  struct Layers {
    nlohmann::json file = nlohmann::json::object();
    std::string generated_at;
    std::filesystem::file_time_type modified{};
  };
  static Layers read_layers(const std::filesystem::path& path);
  Layers current() const;

  nlohmann::json built_in_;
  std::optional<std::filesystem::path> file_;
  JsonLog& log_;
  mutable std::mutex mutex_;
  mutable Layers layers_;
};

}  // namespace kestrilo::online
