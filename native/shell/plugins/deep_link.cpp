// deep-link: the URL schemes of the configuration; links arrive on the command line (at start,
// or handed over by single-instance), so the plugin's new-url event is never emitted here.
#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell::plugins {
namespace {

class DeepLink final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }

  Result<void> initialize(const AppHandle& app, const Json& settings) override {
    if (settings.is_object()) {
      // A missing schemes entry yields null, which counts as no schemes rather than as an error.
      const Json& schemes = settings.value("desktop", Json::object()).value("schemes", Json());
      if (!schemes.is_null() && !schemes.is_array()) {
        return Error::invalid_argument("deep-link: desktop.schemes is not a list");
      }
      for (const auto& s : schemes.is_array() ? schemes : Json::array()) {
        if (!s.is_string()) return Error::invalid_argument("deep-link: a scheme is not a text");
        prefixes_.push_back(s.get<std::string>() + "://");
      }
    }
    for (const auto& arg : app.arguments()) {
      for (const auto& prefix : prefixes_) {
        if (arg.starts_with(prefix)) {
          current_ = arg;
          return {};
        }
      }
    }
    return {};
  }

  CommandTable commands() override {
    CommandTable table;
    table.add("get_current",
              [this](CommandRequest&) { return current_ ? Json::array({*current_}) : Json(); });
    table.add("is_registered", with(arg::Text{"protocol"}),
              [this](CommandRequest&, const std::string& scheme) {
                bool known = false;
                for (const auto& p : prefixes_) known = known || p == scheme + "://";
                return known;
              });
    return table;
  }

 private:
  std::vector<std::string> prefixes_;
  std::optional<std::string> current_;
};

}  // namespace

std::unique_ptr<Plugin> deep_link() { return std::make_unique<DeepLink>(); }

}  // namespace kestrilo::shell::plugins
