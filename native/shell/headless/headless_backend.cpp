/*
 * A window backend with no display, for tests and headless runs: run() takes the host, calls its
 * on_ready, runs a set script once, then runs posted tasks on the calling thread until quit() or
 * SIGINT/SIGTERM. post() and quit() may be called from other threads and share the task queue,
 * flags and exit code under one mutex and condition variable. Windows are plain records in a map
 * whose show, focus and unminimize only count calls and set flags. invoke, call, listen, load_page
 * and fetch feed the host as a page would, and deliver() files the host's answers into replies and
 * events that call() waits for.
 */
#include "kestrilo/shell/headless.hpp"

#include <csignal>

namespace kestrilo::shell {
namespace {

// SIGINT and SIGTERM end a headless run as closing the window ends a real one.
volatile std::sig_atomic_t g_stop_signal = 0;
// The handler only sets the flag; the run loop polls it between waits of at most 200 ms, so a
// signal takes effect within about that time.
extern "C" void on_stop_signal(int) { g_stop_signal = 1; }

}  // namespace

using Clock = std::chrono::steady_clock;

HeadlessBackend::HeadlessBackend() = default;
HeadlessBackend::~HeadlessBackend() = default;

std::unique_ptr<WindowBackend> make_headless_backend() {
  return std::make_unique<HeadlessBackend>();
}

void HeadlessBackend::set_script(std::function<void(HeadlessBackend&)> script) {
  script_ = std::move(script);
}

// Runs one posted task, waiting for one until `until`. False when none came or the loop ends.
bool HeadlessBackend::run_one(Clock::time_point until) {
  std::function<void()> task;
  {
    std::unique_lock lock(mutex_);
    // With the predicate, false means the deadline passed with no task and no quit; true can also
    // mean quitting with an empty queue.
    if (!wake_.wait_until(lock, until, [this] { return quitting_ || !tasks_.empty(); })) {
      return false;
    }
    // Woken by quit() alone: nothing to run. While quitting, queued tasks still run one by one
    // here, as pump_until relies on.
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  // Run outside the lock, so a task may post() or quit() without deadlocking on the non-recursive
  // mutex.
  task();
  return true;
}

Result<int> HeadlessBackend::run(BackendHost& host) {
  host_ = &host;
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  Result<int> outcome = 0;
  // A failing on_ready skips the script and the loop; its error becomes the result.
  if (auto ready = host.on_ready(); !ready) {
    outcome = ready.error();
  } else {
    if (script_) {
      // Moved out first, so the script runs at most once and script_ is already empty while it
      // runs.
      auto script = std::move(script_);
      script(*this);
    }
    // The handlers are installed only for the loop itself and the previous ones restored after it.
    struct sigaction action {
    }, old_int{}, old_term{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (quitting_) break;
      }
      // A signal ends the run as quit(0), so the exit code is 0.
      if (g_stop_signal != 0) {
        g_stop_signal = 0;
        quit(0);
      }
      run_one(Clock::now() + std::chrono::milliseconds(200));
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    // The code of the last quit() call wins.
    outcome = exit_code_;
  }
  // Tasks left in the queue are swapped out under the lock and destroyed unrun when `dropped`
  // leaves scope, after the lock is released.
  script_ = nullptr;  // a script that never ran may hold the application
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    dropped.swap(tasks_);
    // With host_ cleared, send_raw and load_page do nothing and fetch answers 503.
    host_ = nullptr;
  }
  return outcome;
}

void HeadlessBackend::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Before run() starts (without a quit) tasks queue up and run once the loop starts; after a
    // quit that ended the run they are discarded at once.
    if (quitting_ && !running_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void HeadlessBackend::quit(int exit_code) {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
    exit_code_ = exit_code;
  }
  wake_.notify_all();
}

bool HeadlessBackend::pump_until(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout) {
  // Runs tasks on the caller's thread; with quit set and the queue drained it stops waiting and
  // reports whether done() holds.
  const auto until = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= until) return false;
    {
      std::lock_guard lock(mutex_);
      if (quitting_ && tasks_.empty()) return done();
    }
    run_one(until);
  }
  return true;
}

std::uint64_t HeadlessBackend::invoke(std::string_view window, std::string_view cmd, Json args,
                                      std::string_view origin) {
  // Request ids and listener ids come from the same counter, so they never collide.
  const std::uint64_t id = next_id_++;
  Json message = {{"kind", "invoke"}, {"id", id}, {"cmd", std::string(cmd)}, {"args", args}};
  send_raw(window, origin, message.dump());
  return id;
}

void HeadlessBackend::send_raw(std::string_view window, std::string_view origin,
                               std::string_view raw) {
  if (host_ != nullptr) host_->on_page_message(window, origin, raw);
}

HeadlessBackend::Reply HeadlessBackend::call(std::string_view window, std::string_view cmd,
                                             Json args, std::string_view origin,
                                             std::chrono::milliseconds timeout) {
  const std::uint64_t id = invoke(window, cmd, std::move(args), origin);
  // Replies arrive through deliver(), which a posted task may call; pumping runs those tasks until
  // the reply with this id is filed or the timeout passes.
  if (!pump_until([&] { return replies_.count(id) != 0; }, timeout)) {
    return {id, false, "timed out"};
  }
  return replies_.at(id);
}

std::uint64_t HeadlessBackend::listen(std::string_view window, std::string_view event) {
  const std::uint64_t listener = next_id_++;
  // The reply is not checked; the listener id is returned either way.
  call(window, "plugin:event|listen", {{"event", std::string(event)}, {"listener", listener}});
  return listener;
}

void HeadlessBackend::load_page(std::string_view window) {
  if (host_ != nullptr) host_->on_page_loaded(window);
}

AssetResponse HeadlessBackend::fetch(std::string_view path) {
  if (host_ == nullptr) return {503, "text/plain", "the loop is not running"};
  return host_->on_asset_request(path);
}

std::optional<HeadlessBackend::Reply> HeadlessBackend::reply(std::uint64_t id) const {
  auto it = replies_.find(id);
  if (it == replies_.end()) return std::nullopt;
  return it->second;
}

std::vector<HeadlessBackend::Event> HeadlessBackend::events_named(std::string_view event) const {
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}

HeadlessBackend::HeadlessWindow* HeadlessBackend::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

Result<void> HeadlessBackend::create_window(const WindowConfig& config) {
  if (windows_.count(config.label) != 0) {
    return Error::failed("a window labelled " + config.label + " exists already");
  }
  HeadlessWindow w;
  w.config = config;
  w.visible = config.visible;
  w.focused = config.focus;
  windows_.emplace(config.label, std::move(w));
  return {};
}

bool HeadlessBackend::has_window(std::string_view label) const {
  return windows_.find(label) != windows_.end();
}

Result<WindowState> HeadlessBackend::window_state(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return Error::not_found("no window " + std::string(label));
  const HeadlessWindow& w = it->second;
  WindowState s;
  s.title = w.config.title;
  s.width = s.outer_width = w.config.width;
  s.height = s.outer_height = w.config.height;
  s.visible = w.visible;
  s.focused = w.focused;
  s.minimized = w.minimized;
  return s;
}

Result<void> HeadlessBackend::close_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return Error::not_found("no window " + std::string(label));
  // Erased before the host is told, so the host already sees the window as gone.
  windows_.erase(it);
  if (host_ != nullptr) host_->on_window_closed(label);
  return {};
}

Result<void> HeadlessBackend::show(std::string_view label) {
  auto* w = window(label);
  if (w == nullptr) return Error::not_found("no window " + std::string(label));
  ++w->show_calls;
  w->visible = true;
  return {};
}

Result<void> HeadlessBackend::unminimize(std::string_view label) {
  auto* w = window(label);
  if (w == nullptr) return Error::not_found("no window " + std::string(label));
  ++w->unminimize_calls;
  w->minimized = false;
  return {};
}

Result<void> HeadlessBackend::set_focus(std::string_view label) {
  auto* w = window(label);
  if (w == nullptr) return Error::not_found("no window " + std::string(label));
  ++w->focus_calls;
  w->focused = true;
  return {};
}

Result<void> HeadlessBackend::toggle_devtools(std::string_view label) {
  if (!has_window(label)) return Error::not_found("no window " + std::string(label));
  return {};
}

void HeadlessBackend::deliver(std::string_view label, std::string_view message) {
  // Parsed without exceptions: malformed text or anything but a JSON object is ignored.
  Json m = Json::parse(message, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return;
  if (m.value("kind", "") == "reply") {
    const bool ok = m.value("ok", false);
    // A failed reply keeps its error as the value; a reply without an id is filed under 0.
    Reply r{m.value("id", std::uint64_t{0}), ok,
            ok ? m.value("value", Json()) : m.value("error", Json())};
    replies_[r.id] = std::move(r);
  } else if (m.value("kind", "") == "event") {
    events_.push_back({std::string(label), m.value("event", ""),
                       m.value("listener", std::uint64_t{0}), m.value("payload", Json())});
  }
}

void HeadlessBackend::evaluate_script(std::string_view, std::string_view) {}

void HeadlessBackend::save_dialog(std::string_view, const SaveDialogOptions& options,
                                  std::function<void(std::optional<std::string>)> done) {
  save_dialogs_.push_back(options);
  // The answer is captured now and handed over through the loop, so `done` never runs inside this
  // call, as with a real dialog.
  post([done = std::move(done), answer = save_answer_] { done(answer); });
}

void HeadlessBackend::message_dialog(std::string_view, const MessageDialogOptions& options,
                                     std::function<void(bool)> done) {
  message_dialogs_.push_back(options);
  post([done = std::move(done), answer = message_answer_] { done(answer); });
}

Result<void> HeadlessBackend::open_url(std::string_view url) {
  if (fail_open_url_) return Error::failed("no handler for " + std::string(url));
  opened_urls_.emplace_back(url);
  return {};
}

}  // namespace kestrilo::shell
