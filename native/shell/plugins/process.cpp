// process: restart by starting the program again in place; exit ends the main loop.
#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell::plugins {
namespace {

class Process final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }

  bool handle(std::string_view command, CommandRequest& request) override {
    if (command == "restart") {
      // On success the process is replaced and nothing answers.
      auto restarted = request.app.restart();
      request.responder.reject(restarted.error().message);
      return true;
    }
    if (command == "exit") {
      auto code = request.args.value("code", Json(0));
      if (!code.is_number_integer()) {
        request.responder.reject("invalid argument `code` of command `" + request.name +
                                 "`: expected an integer");
        return true;
      }
      request.responder.resolve(nullptr);
      request.app.exit(code.get<int>());
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> process() { return std::make_unique<Process>(); }

}  // namespace kestrilo::shell::plugins
