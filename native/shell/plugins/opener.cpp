// opener: addresses in the system's default handler, limited to the opener scope of the grant;
// its page script sends links that open a new window to `open_url`.
#include "kestrilo/shell/page_scripts.hpp"
#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell::plugins {
namespace {

class Opener final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::string page_script() const override { return std::string(shell::page_script("opener")); }

  bool handle(std::string_view command, CommandRequest& request) override {
    if (command != "open_url") return false;
    auto url = read_string(request, "url");
    if (!url) return reject_invalid_argument(request, url.error()), true;
    if (!request.app.context().authority.opener_allows(*url)) {
      request.responder.reject("opening " + *url + " is not allowed by the opener scope");
      return true;
    }
    if (auto opened = request.app.backend().open_url(*url); !opened) {
      request.responder.reject("Failed to open " + *url + ": " + opened.error().message);
    } else {
      request.responder.resolve(nullptr);
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> opener() { return std::make_unique<Opener>(); }

}  // namespace kestrilo::shell::plugins
