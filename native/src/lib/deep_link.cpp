#include "deep_link.hpp"

#include <algorithm>

#include "kestrilo/platform/text.hpp"

namespace kestrilo {

bool is_deep_link(std::string_view argument) {
  return argument.starts_with(DEEP_LINK_PREFIX) && platform::decode_utf8(argument).has_value();
}

std::optional<std::string> find_deep_link(const std::vector<std::string>& args) {
  auto it = std::find_if(args.begin(), args.end(), [](const auto& a) { return is_deep_link(a); });
  if (it == args.end()) return std::nullopt;
  return *it;
}

void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& /*cwd: never used*/) {
  if (auto window = app.get_window("main")) {
    // Each request is made whatever the previous one answered.
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
  }
  auto link = find_deep_link(args);
  if (!link) return;
  app.state<DeepLinkState>().store(*link);
  // The lock is released before emitting; an emitting error changes nothing.
  (void)app.emit(DEEP_LINK_EVENT, {{"url", *link}});
}

std::optional<std::string> consume_pending_deep_link(DeepLinkState& state) { return state.take(); }

}  // namespace kestrilo
