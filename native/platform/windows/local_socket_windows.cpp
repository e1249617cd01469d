// The channel between processes of one user would be a named pipe here (the first instance made
// with FILE_FLAG_FIRST_PIPE_INSTANCE is the claim); this tree has no Windows window backend and
// so no single instance to keep, and every call fails clearly.
#include "kestrilo/platform/local_socket.hpp"

namespace kestrilo::platform {
namespace {

Error unsupported(const std::string& what) {
  return Error::not_supported(what + ": not supported on Windows by this build");
}

}  // namespace

struct Wakeup::Impl {};
Wakeup::Wakeup(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Wakeup::Wakeup(Wakeup&&) noexcept = default;
Wakeup& Wakeup::operator=(Wakeup&&) noexcept = default;
Wakeup::~Wakeup() = default;
Result<Wakeup> Wakeup::create() { return unsupported("pipe"); }
void Wakeup::notify() {}

struct LocalStream::Impl {};
LocalStream::LocalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalStream::LocalStream(LocalStream&&) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&&) noexcept = default;
LocalStream::~LocalStream() = default;
bool LocalStream::write_all(std::string_view, Deadline, const Wakeup*) { return false; }
LocalStream::ReadEnd LocalStream::read_all(std::string&, std::size_t, Deadline, const Wakeup*) {
  return ReadEnd::failed;
}
void LocalStream::shutdown_write() {}
bool LocalStream::peer_is_same_user() const { return false; }

Connection connect_local(std::string_view, Deadline) {
  return {ConnectOutcome::not_listening, std::nullopt};
}

struct LocalListener::Impl {};
LocalListener::LocalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;
LocalListener::~LocalListener() = default;
Result<std::optional<LocalListener>> LocalListener::claim(std::string_view name) {
  return unsupported("bind " + std::string(name));
}
std::optional<LocalStream> LocalListener::accept(const Wakeup&) { return std::nullopt; }

// Pipe names are per machine: the user's SID and session id would join the base here.
std::string user_channel_name(std::string_view base, const std::filesystem::path&) {
  return std::string(base);
}

}  // namespace kestrilo::platform
