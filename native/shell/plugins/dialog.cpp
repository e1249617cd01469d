// dialog: the native save dialog (its choice becomes the one path the fs plugin may write) and
// message dialogs; alert and confirm of the page come through the page script "dialog".
#include "kestrilo/shell/page_scripts.hpp"
#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell::plugins {
namespace {

Result<SaveDialogOptions> save_options(const CommandRequest& request) {
  SaveDialogOptions options;
  auto title = read_optional_string(request, "title");
  if (!title) return title.error();
  auto path = read_optional_string(request, "defaultPath");
  if (!path) return path.error();
  options.title = title->value_or("");
  options.default_path = path->value_or("");
  auto filters = request.args.find("filters");
  if (filters != request.args.end() && !filters->is_null()) {
    if (!filters->is_array()) {
      return Error::invalid_argument("invalid argument `filters` of command `" + request.name +
                                     "`: expected an array");
    }
    for (const auto& f : *filters) {
      DialogFilter filter;
      if (!f.is_object() || !f.value("name", Json()).is_string() ||
          !f.value("extensions", Json()).is_array()) {
        return Error::invalid_argument("invalid argument `filters` of command `" + request.name +
                                       "`: each filter needs a name and extensions");
      }
      filter.name = f["name"].get<std::string>();
      for (const auto& e : f["extensions"]) {
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      }
      options.filters.push_back(std::move(filter));
    }
  }
  return options;
}

Result<MessageDialogOptions> message_options(const CommandRequest& request,
                                             MessageDialogButtons buttons) {
  MessageDialogOptions options;
  options.buttons = buttons;
  auto message = read_string(request, "message");
  if (!message) return message.error();
  auto title = read_optional_string(request, "title");
  if (!title) return title.error();
  auto kind = read_optional_string(request, "kind");
  if (!kind) return kind.error();
  options.message = *message;
  options.title = title->value_or("");
  if (*kind == "warning") options.kind = MessageDialogKind::warning;
  if (*kind == "error") options.kind = MessageDialogKind::error;
  return options;
}

class Dialog final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  std::string page_script() const override { return std::string(shell::page_script("dialog")); }

  bool handle(std::string_view command, CommandRequest& request) override {
    if (command == "save") {
      auto options = save_options(request);
      if (!options) return reject_invalid_argument(request, options.error()), true;
      AppHandle app = request.app;
      app.write_grant().clear();  // a new dialog withdraws the previous choice
      app.backend().save_dialog(request.window, *options,
                                [responder = request.responder, grant = &app.write_grant()](
                                    std::optional<std::string> path) mutable {
                                  if (!path) return responder.resolve(nullptr);
                                  grant->grant(*path);
                                  responder.resolve(*path);
                                });
      return true;
    }
    MessageDialogButtons buttons;
    if (command == "message") {
      buttons = MessageDialogButtons::ok;
    } else if (command == "ask") {
      buttons = MessageDialogButtons::yes_no;
    } else if (command == "confirm") {
      buttons = MessageDialogButtons::ok_cancel;
    } else {
      return false;
    }
    auto options = message_options(request, buttons);
    if (!options) return reject_invalid_argument(request, options.error()), true;
    request.app.backend().message_dialog(
        request.window, *options,
        [responder = request.responder](bool accepted) mutable { responder.resolve(accepted); });
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> dialog() { return std::make_unique<Dialog>(); }

}  // namespace kestrilo::shell::plugins
