// single-instance: one instance per user and session. The instance holds the channel name
// `<identifier>.single-instance.<uid>.<hash of the session's runtime folder>` for its whole life
// and listens on it; a later start hands its working folder and arguments over through it and
// ends. The name is no file: emptying, removing or re-creating the runtime folder changes nothing
// of it, and the system frees it the moment the instance's process ends, however it ended.
//
// The rule, whatever the timing:
//   - A start that takes the name is the instance. Taking it is one step of the system, so of
//     starts at the same moment exactly one becomes the instance.
//   - A start that cannot take the name hands over. While the holder does not listen yet (it is
//     starting) or no longer answers (it is ending), it tries again, for at most 5 s in all;
//     when no "ok" came by then it fails: start-up reports it and the process exits non-zero.
//     A holder of another user is not spoken to: the start fails at once.
//
// On the channel a start sends its working folder, then each argument, every one ended by a NUL
// byte, as the kernel keeps a command line: arguments travel byte for byte, valid text or not.
// At most 1 MiB. It then shuts its side; the instance answers "ok" (to a start of its own user
// only) and queues the hand-over for its main loop, which runs it once it is ready.
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "kestrilo/platform/local_socket.hpp"
#include "kestrilo/shell/plugins.hpp"

namespace kestrilo::shell::plugins {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHandOver = 1 << 20;  // 1 MiB of arguments is more than enough
// How long a start waits in all for the running instance's "ok", and how long the instance
// waits for a start's message.
constexpr auto kHandOverLimit = std::chrono::seconds(5);
// Between two attempts while the name's holder does not listen yet.
constexpr auto kRetryPause = std::chrono::milliseconds(20);
constexpr std::string_view kReceipt = "ok";

using platform::ConnectOutcome;
using platform::LocalStream;

// A failure of the platform's channel, as start-up reports it.
Error channel_error(const Error& error) { return Error::failed(error.text()); }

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
  other_user,     // a process of another user holds the name
};

class SingleInstance final : public Plugin {
 public:
  explicit SingleInstance(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  ~SingleInstance() override { stop(); }

  std::string_view name() const override { return "single-instance"; }

  Result<void> initialize(const AppHandle& app, const Json&) override {
    name_ = platform::user_channel_name(app.context().config.identifier + ".single-instance",
                                        app.path().runtime_dir_name());
    const std::string message = hand_over_message(app);
    const auto until = Clock::now() + kHandOverLimit;
    for (;;) {
      auto claimed = platform::LocalListener::claim(name_);
      if (!claimed) return channel_error(claimed.error());
      if (*claimed) return become_instance(app, std::move(**claimed));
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
      if (outcome == HandOver::other_user) {
        return Error::failed("the single-instance name " + name_ +
                             " is held by a process of another user; nothing was handed over");
      }
      if (outcome == HandOver::no_answer || (outcome == HandOver::busy && Clock::now() >= until)) {
        return Error::failed("the running instance did not take the hand-over within " +
                             std::to_string(kHandOverLimit.count()) + " s");
      }
      if (Clock::now() >= until) {
        return Error::failed("the running instance does not listen on " + name_);
      }
      std::this_thread::sleep_for(kRetryPause);
    }
  }

  void on_exit(const AppHandle&) override { stop(); }

 private:
  // Holding the name: this process is the instance.
  Result<void> become_instance(const AppHandle& app, platform::LocalListener listener) {
    listener_ = std::move(listener);
    app_ = app.weak();
    auto wake = platform::Wakeup::create();
    if (!wake) return channel_error(wake.error());
    wake_ = std::move(wake).value();
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  HandOver hand_over(const std::string& message, Clock::time_point until) const {
    auto connection = platform::connect_local(name_, until);
    switch (connection.outcome) {
      case ConnectOutcome::connected:
        break;
      case ConnectOutcome::other_user:
        return HandOver::other_user;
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
    // Only the same user may hand anything over: anyone can connect to the name.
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
    listener_.reset();  // the name is free for the next start
    app_ = {};
  }

  SecondInstanceCallback callback_;
  std::string name_;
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
