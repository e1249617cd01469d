// fs: the write commands, for the one path the user has just chosen in the save dialog. The
// grant admits no read command; the write commands other than the two below answer
// "not supported".
#include <cerrno>
#include <cstring>
#include <fstream>

#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell::plugins {
namespace {

// Writes `bytes` to `path` (appending or replacing) and answers the page.
void write_to(CommandRequest& request, const std::string& path, std::string_view bytes,
              bool append) {
  if (!request.app.write_grant().allows(path)) {
    request.responder.reject("writing " + path +
                             " is not allowed: only the file just chosen in the save dialog "
                             "may be written");
    return;
  }
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) {
    request.responder.reject("Failed to write " + path + ": " + std::strerror(errno));
    return;
  }
  request.responder.resolve(nullptr);
}

class Fs final : public Plugin {
 public:
  std::string_view name() const override { return "fs"; }

  bool handle(std::string_view command, CommandRequest& request) override {
    if (command != "write_text_file" && command != "write_file") return false;
    auto path = read_string(request, "path");
    if (!path) return reject_invalid_argument(request, path.error()), true;
    auto append = read_optional_bool(request, "append", false);
    if (!append) return reject_invalid_argument(request, append.error()), true;
    if (command == "write_text_file") {
      auto contents = read_string(request, "contents");
      if (!contents) return reject_invalid_argument(request, contents.error()), true;
      write_to(request, *path, *contents, *append);
      return true;
    }
    auto contents = request.args.find("contents");
    std::string bytes;
    bool valid = contents != request.args.end() && contents->is_array();
    if (valid) {
      bytes.reserve(contents->size());
      for (const auto& b : *contents) {
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
          valid = false;
          break;
        }
        bytes.push_back(static_cast<char>(b.get<std::uint64_t>()));
      }
    }
    if (!valid) {
      request.responder.reject("invalid argument `contents` of command `" + request.name +
                               "`: expected an array of bytes");
      return true;
    }
    write_to(request, *path, bytes, *append);
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> fs() { return std::make_unique<Fs>(); }

}  // namespace kestrilo::shell::plugins
