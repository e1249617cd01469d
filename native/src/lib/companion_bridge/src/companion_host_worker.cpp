#include "kestrilo/companion_bridge/companion_host_worker.hpp"

#include <ostream>
#include <vector>

#include "kestrilo/host_registration/path_forms.hpp"
#include "kestrilo/platform/console.hpp"
#include "kestrilo/platform/file_system.hpp"
#include "kestrilo/platform/process.hpp"
#include "kestrilo/platform/text.hpp"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTag = "[run_kestrilo_async] ";

// Reads exactly `size` bytes; false when the output ends or a read fails first.
bool read_exact(platform::ChildProcess& host, char* buffer, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    auto got = host.read_stdout(buffer + have, size - have);
    if (!got.ok() || *got == 0) return false;
    have += *got;
  }
  return true;
}

void relay_replies(platform::ChildProcess& host, const CompanionHostShell& shell,
                   std::ostream& err) {
  std::vector<char> payload;
  for (;;) {
    unsigned char header[4];
    if (!read_exact(host, reinterpret_cast<char*>(header), sizeof header)) return;
    const std::uint32_t length = read_frame_length(header);
    if (length > MAX_REPLY_FRAME_BYTES) {
      // The frame cannot be skipped without reading it, and nothing after it can be trusted to
      // start a frame: the stream ends here.
      platform::write_line(err, kTag, "Reply frame of ", length, " bytes exceeds the limit of ",
                           MAX_REPLY_FRAME_BYTES, " bytes; no further replies are read");
      return;
    }
    payload.resize(length);
    if (!read_exact(host, payload.data(), length)) return;
    auto value = parse_reply(std::string_view(payload.data(), payload.size()));
    if (!value) continue;  // not one JSON value: dropped without a word
    shell.emit_progress(std::move(*value));
  }
}

}  // namespace

void companion_host_worker(HostMessage message, const CompanionHostShell& shell, std::ostream& out,
                           std::ostream& err) {
  auto resources = shell.resource_dir();
  if (!resources) {
    platform::write_line(err, "Failed to get resource dir: ", resources.error().text());
    return;
  }
  const fs::path program = platform::join_path(platform::join_path(*resources, "assets"),
                                               platform::path_from_utf8(COMPANION_HOST_EXECUTABLE));

  auto host = platform::ChildProcess::spawn(program);
  if (!host) {
    const std::string cause = host.error().text();
    platform::write_line(err, kTag, "Failed to spawn KestriloHost: ", cause);
    platform::write_line(err, kTag, "Binary path was: ", debug_form(program));
    platform::write_line(err, "Failed to spawn KestriloHost: ", cause);
    return;
  }

  std::string text = serialize_host_message(message);
  platform::write_line(out, kTag, "Sending message to host (size: ", text.size(), " bytes)");
  if (text.size() > UINT32_MAX) {
    platform::write_line(err, kTag, "Message of ", text.size(), " bytes is too long for one frame");
    return;  // the host sees its input end without a message
  }
  // A host that has already gone away makes these writes fail; the relay then meets the end
  // of its output at once.
  if (host->write_stdin(frame_header(static_cast<std::uint32_t>(text.size())))) {
    (void)host->write_stdin(text);
  }
  host->close_stdin();
  text = std::string();  // released before the relay, which may last as long as the host
  message = HostMessage();

  relay_replies(*host, shell, err);
  host->close_stdout();
}

}  // namespace kestrilo
