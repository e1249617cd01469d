// dialog: the native save dialog (its choice becomes the one path the fs plugin may write) and
// message dialogs; alert and confirm of the page come through the page script "dialog".
#include "kestrilo/shell/page_scripts.hpp"
#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell::plugins {
namespace {

// The save dialog's filters: null or missing is none; each needs a name and extensions, of
// which only the texts count.
struct Filters {
  using Value = std::vector<DialogFilter>;
  std::string_view key;

  Result<Value> read(const CommandRequest& request) const {
    auto value = read_any(request, key);
    if (!value) return value.error();
    Value filters;
    if (value->is_null()) return filters;
    if (!value->is_array()) return argument_error(request, key, "expected an array");
    for (const auto& f : *value) {
      if (!f.is_object() || !f.value("name", Json()).is_string() ||
          !f.value("extensions", Json()).is_array()) {
        return argument_error(request, key, "each filter needs a name and extensions");
      }
      DialogFilter filter;
      filter.name = f["name"].get<std::string>();
      for (const auto& e : f["extensions"]) {
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      }
      filters.push_back(std::move(filter));
    }
    return filters;
  }
};

using OptionalText = std::optional<std::string>;

void save(CommandRequest& request, const OptionalText& title, const OptionalText& default_path,
          std::vector<DialogFilter> filters) {
  SaveDialogOptions options;
  options.title = title.value_or("");
  options.default_path = default_path.value_or("");
  options.filters = std::move(filters);
  AppHandle app = request.app;
  app.write_grant().clear();  // a new dialog withdraws the previous choice
  app.backend().save_dialog(request.window, options,
                            [responder = request.responder,
                             grant = &app.write_grant()](std::optional<std::string> path) mutable {
                              if (!path) return responder.resolve(nullptr);
                              grant->grant(*path);
                              responder.resolve(*path);
                            });
}

// A message dialog with `buttons`; answers whether the user accepted it.
auto message(MessageDialogButtons buttons) {
  return [buttons](CommandRequest& request, const std::string& text, const OptionalText& title,
                   const OptionalText& kind) {
    MessageDialogOptions options;
    options.buttons = buttons;
    options.message = text;
    options.title = title.value_or("");
    if (kind == "warning") options.kind = MessageDialogKind::warning;
    if (kind == "error") options.kind = MessageDialogKind::error;
    request.app.backend().message_dialog(
        request.window, options,
        [responder = request.responder](bool accepted) mutable { responder.resolve(accepted); });
  };
}

class Dialog final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  std::string page_script() const override { return std::string(shell::page_script("dialog")); }

  CommandTable commands() override {
    using arg::Text;
    CommandTable table;
    table.add(
        "save",
        with(arg::OptionalText{"title"}, arg::OptionalText{"defaultPath"}, Filters{"filters"}),
        save);
    const auto message_arguments =
        with(Text{"message"}, arg::OptionalText{"title"}, arg::OptionalText{"kind"});
    table.add("message", message_arguments, message(MessageDialogButtons::ok));
    table.add("ask", message_arguments, message(MessageDialogButtons::yes_no));
    table.add("confirm", message_arguments, message(MessageDialogButtons::ok_cancel));
    return table;
  }
};

}  // namespace

std::unique_ptr<Plugin> dialog() { return std::make_unique<Dialog>(); }

}  // namespace kestrilo::shell::plugins
