/*
 * Serves the desktop application's remote configuration as JSON documents built from layers. A
 * built-in document is overlaid by the file's defaults, then by the layer for the query's channel,
 * then by the layer for its platform, then by every matching override in list order. Each layer
 * replaces top-level keys whole. The file is read and type-checked at construction, and current()
 * rereads it whenever its modification time changes, keeping the last good layers if the new
 * content fails. The cached layers are reached only through a mutex, and each caller works on its
 * own copy.
 */
#include "remote_config/desktop_config_source.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kestrilo/build_settings/build_settings.hpp"
#include "kestrilo/formats/json_text.hpp"
#include "kestrilo/formats/rfc3339.hpp"

namespace kestrilo::online {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The overlay is shallow: a layer's key replaces the whole value, so a nested object in a layer is
// not merged with the one below. A null or other non-object layer, such as the one produced for a
// missing channel, changes nothing.
void lay_over(json& document, const json& layer) {
  if (!layer.is_object()) return;
  for (const auto& [key, value] : layer.items()) document[key] = value;
}

void check_object(const json& value, const std::string& what) {
  if (!value.is_object())
    throw std::runtime_error("remote configuration: " + what + " must be an object");
}

// The fields the application reads, all text. The second list it also takes as null: a link
// set to null keeps its default, an API base set to null means the program's built-in one.
constexpr std::array kTextFields = {"schemaVersion", "generatedAt", "env"};
constexpr std::array kTextOrNullFields = {
    "apiBaseUrl",          "fallbackApiBaseUrl", "minSupportedAppVersion", "chromeExtensionUrl",
    "firefoxExtensionUrl", "termsOfServiceUrl",  "privacyPolicyUrl"};

// A layer may set any field, but a field the application reads must have its type: the
// application would otherwise have to guess what a number or a list in its place means.
void check_field_types(const json& layer, const std::string& what) {
  check_object(layer, what);
  for (const auto* key : kTextFields) {
    if (layer.contains(key) && !layer[key].is_string())
      throw std::runtime_error("remote configuration: " + what + "." + key + " must be text");
  }
  for (const auto* key : kTextOrNullFields) {
    if (layer.contains(key) && !layer[key].is_string() && !layer[key].is_null())
      throw std::runtime_error("remote configuration: " + what + "." + key +
                               " must be text or null");
  }
}

}  // namespace

json DesktopConfigSource::built_in_document() {
  namespace bs = kestrilo::build_settings;
  // Both API bases start as the same built-in address.
  return {{"schemaVersion", "1.0"},
          {"generatedAt", ""},
          {"env", "prod"},
          {"apiBaseUrl", std::string(bs::api_base_url)},
          {"fallbackApiBaseUrl", std::string(bs::api_base_url)},
          {"minSupportedAppVersion", "0.0.0"},
          {"chromeExtensionUrl", std::string(bs::chrome_extension_url)},
          {"firefoxExtensionUrl", std::string(bs::firefox_extension_url)},
          {"termsOfServiceUrl", std::string(bs::terms_url)},
          {"privacyPolicyUrl", std::string(bs::privacy_url)}};
}

DesktopConfigSource::DesktopConfigSource(json built_in, std::optional<fs::path> file, JsonLog& log)
    : built_in_(std::move(built_in)), file_(std::move(file)), log_(log) {
  // A file that cannot be read or checked throws here, so the source cannot be built from bad
  // content. Without a file, the time of construction stands as generatedAt.
  if (file_) {
    layers_ = read_layers(*file_);
  } else {
    layers_.generated_at = formats::format_rfc3339(std::chrono::system_clock::now());
  }
}

DesktopConfigSource::Layers DesktopConfigSource::read_layers(const fs::path& path) {
  Layers layers;
  std::error_code ec;
  // The time is taken before the content is read. If the file changes between the two, the stored
  // time is older than the file's, and the next current() reads the file again.
  layers.modified = fs::last_write_time(path, ec);
  if (ec) throw std::runtime_error("cannot read the remote configuration " + path.string());
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // An ifstream that could not open the file reports failure here.
  if (!in) throw std::runtime_error("cannot read the remote configuration " + path.string());
  try {
    layers.file = formats::parse_json_text(text.str());
  } catch (const formats::JsonTextError& e) {
    throw std::runtime_error("the remote configuration " + path.string() + " is " + e.what());
  }
  check_object(layers.file, "the file");
  if (layers.file.contains("defaults")) check_field_types(layers.file["defaults"], "defaults");
  for (const auto* key : {"channels", "platforms"}) {
    if (!layers.file.contains(key)) continue;
    check_object(layers.file[key], key);
    for (const auto& [name, layer] : layers.file[key].items()) {
      check_field_types(layer, std::string(key) + "." + name);
    }
  }
  if (layers.file.contains("overrides")) {
    const auto& overrides = layers.file["overrides"];
    if (!overrides.is_array())
      throw std::runtime_error("remote configuration: overrides must be a list");
    for (const auto& entry : overrides) {
      check_object(entry, "every override");
      // A missing values key yields null, which check_object refuses, so every override needs a
      // values object.
      check_field_types(entry.value("values", json()), "an override's values");
    }
  }
  const auto modified = std::chrono::file_clock::to_sys(layers.modified);
  layers.generated_at = formats::format_rfc3339(modified);
  return layers;
}

DesktopConfigSource::Layers DesktopConfigSource::current() const {
  std::lock_guard lock(mutex_);
  if (file_) {
    std::error_code ec;
    const auto modified = fs::last_write_time(*file_, ec);
    // A failed time lookup keeps the cached layers as they are.
    if (!ec && modified != layers_.modified) {
      try {
        layers_ = read_layers(*file_);
        log_.info("remote_config_reloaded", {{"path", file_->string()}});
      } catch (const std::exception& e) {
        layers_.modified = modified;  // report once per change, keep the last good layers
        log_.warn("remote_config_unreadable", {{"path", file_->string()}, {"error", e.what()}});
      }
    }
  }
  // The layers are returned by value, so the caller reads them after the lock is released and a
  // later reload cannot change them underneath.
  return layers_;
}

json DesktopConfigSource::document_for(const DesktopConfigQuery& query) const {
  const auto layers = current();
  const auto& file = layers.file;
  json document = built_in_;
  lay_over(document, file.value("defaults", json::object()));
  if (file.contains("channels")) lay_over(document, file["channels"].value(query.channel, json()));
  if (file.contains("platforms")) {
    lay_over(document, file["platforms"].value(query.platform, json()));
  }
  if (file.contains("overrides")) {
    for (const auto& entry : file["overrides"]) {
      auto matches = [&](const char* key, const std::string& value) {
        // A key missing from the override matches any value, while a present key must be text
        // equal to the query's. An entry whose only condition is "channel":"beta" applies to every
        // platform and version on that channel.
        return !entry.contains(key) || (entry[key].is_string() && entry[key] == value);
      };
      if (matches("channel", query.channel) && matches("platform", query.platform) &&
          matches("appVersion", query.app_version)) {
        lay_over(document, entry["values"]);
      }
    }
  }
  // These two are set last, so no layer can change them.
  document["schemaVersion"] = "1.0";
  document["generatedAt"] = layers.generated_at;
  return document;
}

}  // namespace kestrilo::online
