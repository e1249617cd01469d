// single-instance: one instance per user. The instance holds a lock file for its whole life and
// listens on a Unix socket beside it, both in the user's private runtime folder; a later start
// hands its working folder and arguments over through the socket and ends.
//
// The rule, whatever the timing:
//   - A start that takes the lock is the instance: it removes a socket file that a dead
//     instance left behind (nobody holds the lock, so nobody listens on it) and listens anew.
//   - A start that cannot take the lock hands over. While the holder does not listen yet (it is
//     starting) or no longer answers (it is ending), it tries again, for at most 5 s in all;
//     when no "ok" came by then it fails: start-up reports it and the process exits non-zero.
//     It never removes the socket of a live instance.
//
// On the socket a start sends its working folder, then each argument, every one ended by a NUL
// byte, as the kernel keeps a command line: arguments travel byte for byte, valid text or not.
// At most 1 MiB. It then shuts its side; the instance answers "ok" and queues the hand-over for
// its main loop, which runs it once it is ready.
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "kestrilo/platform/known_folders.hpp"
#include "kestrilo/platform/local_socket.hpp"
#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell::plugins {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHandOver = 1 << 20;  // 1 MiB of arguments is more than enough
// How long a start waits in all for the running instance's "ok", and how long the instance
// waits for a start's message.
constexpr auto kHandOverLimit = std::chrono::seconds(5);
// Between two attempts while the lock's holder does not listen yet.
constexpr auto kRetryPause = std::chrono::milliseconds(20);
constexpr std::string_view kReceipt = "ok";
// The short private folder, <prefix>-<uid>, where the runtime folder is too deep for a socket.
constexpr std::string_view kShortFolder = "kestrilo";

using platform::ConnectOutcome;
using platform::LocalStream;

// A failure of the platform's channel, as start-up reports it.
Error channel_error(const Error& error) { return Error::failed(error.text()); }

// The user's runtime folder, or, when a socket there would have an address too long for the
// system, a short private folder of ours in the temporary folder (or in /tmp).
Result<std::filesystem::path> instance_folder(const AppHandle& app, const std::string& socket) {
  auto runtime = app.path().runtime_dir();
  if (!runtime) return runtime.error();
  if (platform::fits_socket_address(*runtime / socket)) return runtime;
  std::error_code ec;
  std::vector<std::filesystem::path> bases = {"/tmp"};
  if (auto temp = std::filesystem::temp_directory_path(ec); !ec) bases.insert(bases.begin(), temp);
  const std::string folder_name = platform::private_folder_name(kShortFolder);
  for (const auto& base : bases) {
    if (!platform::fits_socket_address(base / folder_name / socket)) continue;
    auto folder = platform::private_folder_in(base, kShortFolder);
    if (!folder) return Error::failed(folder.error().text());
    return std::move(folder).value();
  }
  return Error::failed("no folder has a path short enough for the single-instance socket");
}

// The working folder, then each argument, each ended by a NUL byte.
std::string hand_over_message(const AppHandle& app) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  std::string message = ec ? std::string() : cwd.native();
  message += '\0';
  for (const auto& arg : app.arguments()) {
    message += arg;
    message += '\0';
  }
  return message;
}

// The fields of a message, or nothing when it is not one.
std::optional<std::vector<std::string>> message_fields(std::string_view message) {
  if (message.empty() || message.back() != '\0') return std::nullopt;
  std::vector<std::string> fields;
  while (!message.empty()) {
    const auto end = message.find('\0');
    fields.emplace_back(message.substr(0, end));
    message.remove_prefix(end + 1);
  }
  return fields;
}

enum class HandOver {
  delivered,      // the instance answered "ok"
  not_listening,  // nobody took the connection, or it was closed without an answer
  busy,           // the instance listens, but its queue of connections is full
  no_answer,      // the time is up
};

class SingleInstance final : public Plugin {
 public:
  explicit SingleInstance(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  ~SingleInstance() override { stop(); }

  std::string_view name() const override { return "single-instance"; }

  Result<void> initialize(const AppHandle& app, const Json&) override {
    const std::string base = app.context().config.identifier + ".single-instance";
    auto folder = instance_folder(app, base + ".sock");
    if (!folder) return folder.error();
    path_ = *folder / (base + ".sock");
    auto lock = platform::FileLock::open(*folder / (base + ".lock"));
    if (!lock) return channel_error(lock.error());
    lock_ = std::move(lock).value();

    const std::string message = hand_over_message(app);
    const auto until = Clock::now() + kHandOverLimit;
    for (;;) {
      auto locked = lock_->try_lock();
      if (!locked) return channel_error(locked.error());
      if (*locked) return become_instance(app);
      if (message.size() > kMaxHandOver) {
        return Error::failed("the command line (" + std::to_string(message.size()) +
                             " bytes) is too long to hand over to the running instance (at most " +
                             std::to_string(kMaxHandOver) + ")");
      }
      const HandOver outcome = hand_over(message, until);
      if (outcome == HandOver::delivered) {
        app.exit(0);
        return {};
      }
      if (outcome == HandOver::no_answer || (outcome == HandOver::busy && Clock::now() >= until)) {
        return Error::failed("the running instance did not take the hand-over within " +
                             std::to_string(kHandOverLimit.count()) + " s");
      }
      if (Clock::now() >= until) {
        return Error::failed("the running instance does not listen on " + path_.string());
      }
      std::this_thread::sleep_for(kRetryPause);
    }
  }

  void on_exit(const AppHandle&) override { stop(); }

 private:
  // Holding the lock: nobody else listens, so a socket file there is a dead instance's.
  Result<void> become_instance(const AppHandle& app) {
    auto listener = platform::LocalListener::listen(path_);
    if (!listener) return channel_error(listener.error());
    listener_ = std::move(listener).value();
    app_ = app.weak();
    auto wake = platform::Wakeup::create();
    if (!wake) return channel_error(wake.error());
    wake_ = std::move(wake).value();
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  HandOver hand_over(const std::string& message, Clock::time_point until) const {
    auto connection = platform::connect_local(path_, until);
    switch (connection.outcome) {
      case ConnectOutcome::connected:
        break;
      case ConnectOutcome::busy:
        return HandOver::busy;
      case ConnectOutcome::no_answer:
        return HandOver::no_answer;
      case ConnectOutcome::not_listening:
        return HandOver::not_listening;
    }
    LocalStream& stream = *connection.stream;
    if (!stream.write_all(message, until)) {
      return Clock::now() >= until ? HandOver::no_answer : HandOver::not_listening;
    }
    stream.shutdown_write();
    std::string receipt;
    switch (stream.read_all(receipt, 16, until)) {
      case LocalStream::ReadEnd::complete:
        return receipt == kReceipt ? HandOver::delivered : HandOver::not_listening;
      case LocalStream::ReadEnd::too_long:
        return HandOver::not_listening;
      case LocalStream::ReadEnd::failed:
        break;
    }
    return Clock::now() >= until ? HandOver::no_answer : HandOver::not_listening;
  }

  void serve() {
    while (auto peer = listener_->accept(*wake_)) receive(*peer);
  }

  void receive(LocalStream& peer) {
    // Only the same user may hand anything over.
    if (!peer.peer_is_same_user()) return;
    const auto until = Clock::now() + kHandOverLimit;
    std::string text;
    if (peer.read_all(text, kMaxHandOver, until, &*wake_) != LocalStream::ReadEnd::complete) {
      return;
    }
    auto fields = message_fields(text);
    if (!fields) return;
    std::string cwd = std::move(fields->front());
    std::vector<std::string> args(std::make_move_iterator(fields->begin() + 1),
                                  std::make_move_iterator(fields->end()));
    auto alive = app_.lock();
    if (!alive) return;
    const AppHandle& app = *alive;
    // An application on its way out would drop the hand-over: no receipt, and the start tries
    // again until it takes over itself.
    if (app.exiting()) return;
    // The receipt first: a start that gave up meanwhile (it reported its failure) has closed
    // its end, and its arguments are not acted on behind its back.
    if (!peer.write_all(kReceipt, until, &*wake_)) return;
    app.run_on_main_thread([this, weak = app_, args = std::move(args), cwd = std::move(cwd)] {
      auto alive = weak.lock();
      if (alive && callback_) callback_(*alive, args, cwd);
    });
  }

  void stop() {
    if (thread_.joinable()) {
      wake_->notify();
      thread_.join();
    }
    wake_.reset();
    // The listener removes its socket file, when it is still the one it made, before the lock
    // is free: the next holder finds nothing to remove.
    listener_.reset();
    lock_.reset();
    app_ = {};
  }

  SecondInstanceCallback callback_;
  std::filesystem::path path_;
  std::optional<platform::FileLock> lock_;
  std::optional<platform::LocalListener> listener_;
  std::optional<platform::Wakeup> wake_;
  std::thread thread_;
  AppHandle::Weak app_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance(SecondInstanceCallback on_second_instance) {
  return std::make_unique<SingleInstance>(std::move(on_second_instance));
}

}  // namespace kestrilo::shell::plugins
