// process: restart by starting the program again in place; exit ends the main loop.
#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell::plugins {
namespace {

class Process final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }

  CommandTable commands() override {
    CommandTable table;
    // On success the process is replaced and nothing answers.
    table.add("restart", [](CommandRequest& request) { return request.app.restart(); });
    table.add("exit", with(arg::Integer{"code", 0}), [](CommandRequest& request, int code) {
      request.responder.resolve(nullptr);
      request.app.exit(code);
    });
    return table;
  }
};

}  // namespace

std::unique_ptr<Plugin> process() { return std::make_unique<Process>(); }

}  // namespace kestrilo::shell::plugins
