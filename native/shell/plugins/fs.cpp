// fs: the write commands, for the one path the user has just chosen in the save dialog. The
// grant admits no read command; the write commands other than the two below answer
// "not supported".
#include "kestrilo/platform/text.hpp"
#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell::plugins {
namespace {

// Writes `bytes` to `path` (appending or replacing) when it is the file just chosen in the save
// dialog, and answers the page.
Result<void> write_to(CommandRequest& request, const std::string& path, std::string_view bytes,
                      bool append) {
  return request.app.write_grant().write(platform::path_from_utf8(path), bytes, append);
}

class Fs final : public Plugin {
 public:
  std::string_view name() const override { return "fs"; }

  CommandTable commands() override {
    using arg::Bytes;
    using arg::Flag;
    using arg::Text;
    CommandTable table;
    table.add(
        "write_text_file", with(Text{"path"}, Flag{"append", false}, Text{"contents"}),
        [](CommandRequest& request, const std::string& path, bool append,
           const std::string& contents) { return write_to(request, path, contents, append); });
    table.add("write_file", with(Text{"path"}, Flag{"append", false}, Bytes{"contents"}),
              [](CommandRequest& request, const std::string& path, bool append,
                 const std::string& bytes) { return write_to(request, path, bytes, append); });
    return table;
  }
};

}  // namespace

std::unique_ptr<Plugin> fs() { return std::make_unique<Fs>(); }

}  // namespace kestrilo::shell::plugins
