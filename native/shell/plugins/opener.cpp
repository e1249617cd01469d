// opener: addresses in the system's default handler, limited to the opener scope of the grant;
// its page script sends links that open a new window to `open_url`.
#include "kestrilo/shell/page_scripts.hpp"
#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell::plugins {
namespace {

Result<void> open_url(CommandRequest& request, const std::string& url) {
  if (!request.app.context().authority.opener_allows(url)) {
    return Error::denied("opening " + url + " is not allowed by the opener scope");
  }
  if (auto opened = request.app.backend().open_url(url); !opened) {
    return Error::failed("Failed to open " + url + ": " + opened.error().message);
  }
  return {};
}

class Opener final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::string page_script() const override { return std::string(shell::page_script("opener")); }

  CommandTable commands() override {
    CommandTable table;
    table.add("open_url", with(arg::Text{"url"}), open_url);
    return table;
  }
};

}  // namespace

std::unique_ptr<Plugin> opener() { return std::make_unique<Opener>(); }

}  // namespace kestrilo::shell::plugins
