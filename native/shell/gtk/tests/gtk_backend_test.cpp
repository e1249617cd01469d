// The GTK backend in a real window (under Xvfb): the page is served from the local origin, the
// bridge script carries commands and events both ways, and the native pieces (dialogs, opener
// links, developer tools, marshalling) work as the page and the shell expect.
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtk_backend.hpp"
#include "kestrilo/test_support/scoped_env.hpp"
#include "kestrilo/test_support/temp_folder.hpp"

namespace kestrilo::shell::gtk {
namespace {

using nlohmann::json;

// Reads a page script from KESTRILO_PAGE_SCRIPTS_DIR by streaming the whole file into a string;
// main_window hands bridge.js and opener.js to each window as its init scripts this way.
std::string read_script(const char* name) {
  std::ifstream in(std::string(KESTRILO_PAGE_SCRIPTS_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One invoke as the host received it: the origin the backend gave for the sender, the command
// name, and its args (an empty object when the message had none).
struct Invocation {
  std::string origin;
  std::string cmd;
  json args;
};

// Plays the application: serves a few pages and answers the page's commands with `answer`.
class ScriptedHost : public BackendHost {
 public:
  // Keeps the backend by reference so replies and events can be delivered from inside the
  // callbacks; the backend must outlive this host.
  explicit ScriptedHost(WindowBackend& backend) : backend_(backend) {}

  // Pages served by path without its query; requested_paths keeps every path exactly as the
  // backend passed it, query included.
  std::map<std::string, std::string> pages;
  std::vector<std::string> requested_paths;
  std::vector<Invocation> invocations;
  // Run from on_ready; the tests make their window here, inside run().
  std::function<void()> ready;
  // Called for every invoke; answers the reply's (ok, value), or nothing to leave it open.
  std::function<std::optional<std::pair<bool, json>>(const Invocation&)> answer;
  // Sees each call before `answer`, including the listen calls that `answer` never gets.
  std::function<void(const Invocation&)> observe;
  // Labels passed to on_window_closed, in order.
  std::vector<std::string> closed;

  // Always succeeds, so run() goes on whatever the `ready` hook did.
  Result<void> on_ready() override {
    if (ready) ready();
    return {};
  }

  // Parses the raw message as JSON with "cmd" and "id" (a message without them throws), records
  // it, then builds the reply. Event listens are kept here and answered with their listener id;
  // every other command goes to `answer`. A reply is {"kind":"reply","id":...,"ok":...} plus
  // "value" or "error": for example, answering "refuse" with (false, "not allowed") sends
  // "ok":false,"error":"not allowed", which the page sees as a rejected promise.
  void on_page_message(std::string_view label, std::string_view origin,
                       std::string_view raw) override {
    const json message = json::parse(raw);
    Invocation call{std::string(origin), message.at("cmd"), message.value("args", json::object())};
    invocations.push_back(call);
    if (observe) observe(call);
    std::optional<std::pair<bool, json>> reply;
    // Listeners are stored under their event name so emit can later address each one by id.
    if (call.cmd == "plugin:event|listen") {
      listeners_[call.args.at("event")].push_back(call.args.at("listener"));
      reply = std::pair{true, call.args.at("listener")};
    } else if (answer) {
      reply = answer(call);
    }
    // An empty answer leaves the page's promise pending.
    if (!reply) return;
    json out = {{"kind", "reply"}, {"id", message.at("id")}, {"ok", reply->first}};
    out[reply->first ? "value" : "error"] = reply->second;
    backend_.deliver(label, out.dump());
  }

  // Sends one event message per listener registered for `event`, each naming its listener id; with
  // no listener nothing goes out.
  void emit(const std::string& label, const std::string& event, const json& payload) {
    for (const json& listener : listeners_[event]) {
      backend_.deliver(
          label,
          json{{"kind", "event"}, {"event", event}, {"listener", listener}, {"payload", payload}}
              .dump());
    }
  }

  // Records the path as received, then looks it up with the query cut off. Any known page is
  // served as text/html; anything else is a 404 "missing" in text/plain.
  AssetResponse on_asset_request(std::string_view path) override {
    requested_paths.emplace_back(path);
    // "/assets/lo%67o.svg/?v=2" is looked up as "/assets/lo%67o.svg/", undecoded, so it is not
    // found.
    const std::string bare(path.substr(0, path.find('?')));
    const auto it = pages.find(bare);
    if (it == pages.end()) return {404, "text/plain", "missing"};
    return {200, "text/html", it->second};
  }

  // Counts documents the backend reports as loaded; the navigation test compares it with each
  // invoke.
  void on_page_loaded(std::string_view) override { ++pages_loaded; }
  void on_window_closed(std::string_view label) override { closed.emplace_back(label); }
  int pages_loaded = 0;

 private:
  WindowBackend& backend_;
  std::map<std::string, std::vector<json>> listeners_;
};

// Window "main" fixed at 600x680 (minimum equals the default size), dark theme and developer tools
// on; the window-settings test reads back title, size and the dark preference.
WindowConfig main_window(std::string url) {
  WindowConfig config;
  config.label = "main";
  config.title = "Kestrilo";
  config.width = 600;
  config.height = 680;
  config.min_width = 600;
  config.min_height = 680;
  config.maximizable = false;
  config.minimizable = false;
  config.dark_theme = true;
  config.devtools = true;
  config.url = std::move(url);
  // Both scripts go into every page of the window; the bridge provides window.__KESTRILO__ and the
  // opener turns qualifying link clicks into open_url commands.
  config.init_scripts = {read_script("bridge.js"), read_script("opener.js")};
  return config;
}

// Runs the backend until `host` quits it, failing the test after `seconds`.
int run_with_limit(WindowBackend& backend, ScriptedHost& host, int seconds = 60) {
  // The timer marks the run as timed out and quits it with 99, so a hung page fails the test
  // instead of blocking the suite. The answer is run()'s exit code, or -1 when run() itself
  // failed.
  bool timed_out = false;
  const guint timer = g_timeout_add_seconds(
      static_cast<guint>(seconds),
      +[](gpointer data) -> gboolean {
        auto* state = static_cast<std::pair<WindowBackend*, bool*>*>(data);
        *state->second = true;
        state->first->quit(99);
        return G_SOURCE_REMOVE;
      },
      new std::pair<WindowBackend*, bool*>(&backend, &timed_out));
  auto result = backend.run(host);
  // The timer is removed only if it has not fired: a fired source has already removed itself, and
  // removing it again would be an error, while one left behind would fire into a later test's
  // loop.
  if (!timed_out) g_source_remove(timer);
  EXPECT_FALSE(timed_out) << "the window test ran out of time";
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
  return result.ok() ? *result : -1;
}

// A web site of another origin on loopback (http://127.0.0.1:<port>): serves fixed pages by
// path on a thread of its own and keeps every request line it got.
class LoopbackSite {
 public:
  // Binds loopback with port 0, so the kernel picks a free port, which getsockname then reads
  // back.
  explicit LoopbackSite(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The pipe is the stop signal for the serving thread; the thread starts last, once every
    // descriptor it polls exists.
    EXPECT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // Writing one byte wakes the thread's poll; descriptors are closed only after the join so the
  // thread never polls a closed one.
  ~LoopbackSite() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1]}) ::close(fd);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Answers a copy taken under the lock, since the serving thread appends concurrently.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time until the stop pipe becomes readable or poll fails. Each
  // request's head is read up to the blank line (any body is ignored), its request line recorded,
  // and a fixed answer sent with Content-Length and "Connection: close".
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      std::string head;
      char buf[4096];
      // Stops also when the peer closes or errors, so a short or broken request still gets
      // recorded and answered.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
      }
      // The path is the request line's second word: "GET /frame.html HTTP/1.1" gives
      // "/frame.html". A query is not cut off, so "/frame.html?x" is a 404.
      const auto start = line.find(' ') + 1;
      const std::string path = line.substr(start, line.find(' ', start) - start);
      const auto page = pages_.find(path);
      const std::string body = page == pages_.end() ? "missing" : page->second;
      const std::string answer =
          std::string(page == pages_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
          "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      (void)!::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(peer);
    }
  }

  std::map<std::string, std::string> pages_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Each test gets its own temporary web data folder and an in-memory GSettings backend; tests are
// skipped when no X display is set.
class GtkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_getenv("DISPLAY")) GTEST_SKIP() << "no display";
  }
  // The whole data folder is removed; a failure to remove it fails the test.
  void TearDown() override {
    // Nothing writes into the web view's data folder any more: it goes whole.
    std::error_code ec;
    std::filesystem::remove_all(data_folder_.path(), ec);
    ASSERT_FALSE(ec) << data_dir_ << ": " << ec.message();
  }
  // Every window of these tests shares the fixture's data folder.
  WindowConfig config(std::string url = "app://localhost/index.html") {
    WindowConfig c = main_window(std::move(url));
    c.data_dir = data_dir_;
    return c;
  }
  // The file chooser keeps its settings; a test run leaves the user's settings alone.
  const test::ScopedEnv gsettings_{"GSETTINGS_BACKEND", "memory"};
  const test::TempFolder data_folder_{"kestrilo-gtk"};
  // Declared after data_folder_, so that member is already constructed when its path is read here.
  const std::string data_dir_ = data_folder_.path().string();
};

// The page echoes {n:41} (host answers 42), catches the refused command's error value, listens for
// "ping", then reports. The host's answer to "ready" emits "ping", and the page's listener sends
// "pong", which ends the run. Also checked: the bridge object is frozen and every call carries the
// local origin.
TEST_F(GtkBackendTest, RoundTripsCommandsAndEventsThroughTheBridge) {
  auto backend = make_backend({});
  ScriptedHost host(*backend);
  host.pages["/index.html"] = R"(<!doctype html><title>t</title><script>
    const k = window.__KESTRILO__;
    (async () => {
      const echoed = await k.invoke('echo', { n: 41 });
      let refused = null;
      try { await k.invoke('refuse'); } catch (e) { refused = e; }
      await k.listen('ping', (e) => k.invoke('pong', { got: e.payload, event: e.event }));
      k.invoke('ready', { echoed, refused, frozen: Object.isFrozen(k) });
    })();
  </script>)";
  // The ping payload holds quotes, backslashes, control characters, U+2028/U+2029, a closing
  // script tag and characters outside the BMP; it must come back equal in pong.
  json ready_args, pong_args;
  // Every character that a script literal must escape arrives as it was sent.
  const json ping = {
      {"body", {1, 2}},
      {"text",
       "quote \" backslash \\ \\\" line\nfeed\r\t\x01 \u2028\u2029 </script> \u00e9 \U0001F1E9"}};
  host.answer = [&](const Invocation& call) -> std::optional<std::pair<bool, json>> {
    if (call.cmd == "echo") return std::pair{true, json{{"n", call.args["n"].get<int>() + 1}}};
    if (call.cmd == "refuse") return std::pair{false, json("not allowed")};
    if (call.cmd == "ready") {
      ready_args = call.args;
      // The event is emitted while the "ready" call is still being answered, before its reply goes
      // out.
      host.emit("main", "ping", ping);
    }
    if (call.cmd == "pong") {
      pong_args = call.args;
      backend->quit(0);
    }
    return std::pair{true, json()};
  };
  // The window is made from on_ready, inside run().
  host.ready = [&] { ASSERT_TRUE(backend->create_window(config()).ok()); };

  EXPECT_EQ(run_with_limit(*backend, host), 0);
  EXPECT_EQ(ready_args,
            (json{{"echoed", {{"n", 42}}}, {"refused", "not allowed"}, {"frozen", true}}));
  EXPECT_EQ(pong_args, (json{{"got", ping}, {"event", "ping"}}));
  ASSERT_FALSE(host.invocations.empty());
  for (const Invocation& call : host.invocations) EXPECT_EQ(call.origin, "app://localhost");
}

// The first invoke schedules a read 300 ms later, then quits. The label "main" must be refused a
// second time while the first exists, and after run() returns no window remains.
TEST_F(GtkBackendTest, ShowsWindowMainWithItsSettings) {
  auto backend = make_backend({});
  ScriptedHost host(*backend);
  host.pages["/index.html"] =
      "<!doctype html><script>window.__KESTRILO__.invoke('loaded')</script>";
  std::optional<WindowState> state;
  bool dark = false;
  host.answer = [&](const Invocation&) -> std::optional<std::pair<bool, json>> {
    // Give the window manager's configure a moment before reading the size.
    g_timeout_add(
        300,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>([&] {
          auto read = backend->window_state("main");
          if (read) state = *read;
          gboolean prefer_dark = FALSE;
          g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                       &prefer_dark, nullptr);
          dark = prefer_dark;
          backend->quit(0);
        }));
    return std::pair{true, json()};
  };
  host.ready = [&] {
    ASSERT_TRUE(backend->create_window(config()).ok());
    EXPECT_FALSE(backend->create_window(config()).ok()) << "a second window 'main' was made";
  };
  EXPECT_EQ(run_with_limit(*backend, host), 0);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->title, "Kestrilo");
  EXPECT_EQ(state->width, 600);
  EXPECT_EQ(state->height, 680);
  EXPECT_TRUE(state->visible);
  EXPECT_TRUE(dark);
  EXPECT_FALSE(backend->has_window("main")) << "windows outlive run()";
}

// Three fetches: a raw path with an escape and a query reaches the host undecoded (404, since no
// such page), an unknown path gets 404, and another app host fails in the page without ever
// reaching on_asset_request.
TEST_F(GtkBackendTest, ServesTheLocalOriginWithTheRawPathAndRefusesOtherHosts) {
  auto backend = make_backend({});
  ScriptedHost host(*backend);
  host.pages["/index.html"] = R"(<!doctype html><script>
    const get = (url) => fetch(url).then((r) => r.status + ' ' + r.headers.get('content-type'),
                                          (e) => 'failed ' + e);
    Promise.all([get('/assets/lo%67o.svg/?v=2'), get('/nowhere'),
                 get('app://elsewhere/index.html')])
      .then((answers) => window.__KESTRILO__.invoke('fetched', { answers }));
  </script>)";
  json answers;
  host.answer = [&](const Invocation& call) -> std::optional<std::pair<bool, json>> {
    answers = call.args["answers"];
    backend->quit(0);
    return std::pair{true, json()};
  };
  host.ready = [&] { ASSERT_TRUE(backend->create_window(config()).ok()); };
  EXPECT_EQ(run_with_limit(*backend, host), 0);
  // "Load failed" is the message the web view gives for the refused host.
  EXPECT_EQ(answers, (json{"404 text/plain", "404 text/plain", "failed TypeError: Load failed"}));
  EXPECT_NE(std::find(host.requested_paths.begin(), host.requested_paths.end(),
                      "/assets/lo%67o.svg/?v=2"),
            host.requested_paths.end());
}

// Each stop fetches four addresses with stray "%" (all must be 200), then reports its href and
// goes where the host's reply says. The run visits index.html, then the three addresses in turn,
// and quits on the fourth report.
TEST_F(GtkBackendTest, ServesAndHearsEveryAddressOfTheLocalOriginWhateverItsPercentSigns) {
  // A stray "%" (not followed by two hex digits) in the path, the query or the fragment: the
  // request is served with its path as written, and the page there speaks as the local page.
  auto backend = make_backend({});
  ScriptedHost host(*backend);
  const std::string page = R"(<!doctype html><script>
    const get = (url) => fetch(url).then((r) => r.status + ' ' + r.headers.get('content-type'),
                                          (e) => 'failed ' + e);
    Promise.all(['/main/faq?q=100%', '/assets/logo.svg%zz', '/100%/a%2', '/%'].map(get))
      .then((answers) => window.__KESTRILO__.invoke('arrived', { href: location.href, answers }))
      .then((next) => { if (next) location.href = next; });
  </script>)";
  // Keys are paths without the query: "/main/faq?q=100%" is served by "/main/faq".
  for (const char* path : {"/index.html", "/main/faq", "/assets/logo.svg%zz", "/100%/a%2", "/%"}) {
    host.pages[path] = page;
  }
  // Where the page goes next, each from the one before.
  const std::vector<std::string> addresses = {"app://localhost/main/faq?q=100%",
                                              "app://localhost/main/faq#50%",
                                              "app://localhost/assets/logo.svg%zz"};
  std::vector<std::string> arrived;
  host.answer = [&](const Invocation& call) -> std::optional<std::pair<bool, json>> {
    EXPECT_EQ(call.origin, "app://localhost");
    EXPECT_EQ(call.args["answers"],
              json::array({"200 text/html", "200 text/html", "200 text/html", "200 text/html"}))
        << call.args["href"];
    arrived.push_back(call.args["href"].get<std::string>());
    // Reports 1 to 3 are answered with the next address (report 1 gets addresses[0]); report 4
    // quits and answers null, so the page stays.
    if (arrived.size() > addresses.size()) {
      backend->quit(0);
      return std::pair{true, json()};
    }
    return std::pair{true, json(addresses[arrived.size() - 1])};
  };
  host.ready = [&] { ASSERT_TRUE(backend->create_window(config()).ok()); };
  EXPECT_EQ(run_with_limit(*backend, host, 30), 0);
  EXPECT_EQ(arrived, (std::vector<std::string>{"app://localhost/index.html", addresses[0],
                                               addresses[1], addresses[2]}));
  for (const char* path : {"/main/faq?q=100%", "/assets/logo.svg%zz", "/100%/a%2", "/%"}) {
    EXPECT_NE(std::find(host.requested_paths.begin(), host.requested_paths.end(), path),
              host.requested_paths.end())
        << path;
  }
}

// The first report is answered "move": the page pushes a new path and sets a hash, reports again,
// then reloads. Only the reload is a new document, so pages_loaded goes 1, 1, 2.
TEST_F(GtkBackendTest, ReportsEveryNewDocumentButNoChangeOfAddressWithinThePage) {
  auto backend = make_backend({});
  ScriptedHost host(*backend);
  host.pages["/index.html"] = host.pages["/main/account"] = R"(<!doctype html><script>
    const k = window.__KESTRILO__;
    k.invoke('loaded', { href: location.href }).then((next) => {
      if (next !== 'move') return;
      history.pushState({}, '', '/main/account');
      location.hash = 'top';
      k.invoke('moved', { href: location.href }).then(() => location.reload());
    });
  </script>)";
  // Each entry pairs the page's href with the number of documents reported when that invoke
  // arrived.
  std::vector<std::pair<std::string, int>> seen;  // (href, documents reported so far)
  host.answer = [&](const Invocation& call) -> std::optional<std::pair<bool, json>> {
    seen.emplace_back(call.args["href"].get<std::string>(), host.pages_loaded);
    if (seen.size() == 3) backend->quit(0);
    // Only the first report gets "move"; the others get "", so the page does not repeat the
    // sequence.
    return std::pair{true, json(seen.size() == 1 ? "move" : "")};
  };
  host.ready = [&] { ASSERT_TRUE(backend->create_window(config()).ok()); };
  EXPECT_EQ(run_with_limit(*backend, host, 30), 0);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{
                      {"app://localhost/index.html", 1},
                      {"app://localhost/main/account#top", 1},
                      {"app://localhost/main/account#top", 2},
                  }));
}

// A data: address has no host, so its origin is empty; both the bridge call and a direct
// postMessage must stay out of the host's invocations. The run simply quits after 1.5 s.
TEST_F(GtkBackendTest, IgnoresMessagesFromPagesWithoutAnOrigin) {
  auto backend = make_backend({});
  ScriptedHost host(*backend);
  // A data: page has no origin of its own: what it posts never reaches the application.
  const std::string page =
      "data:text/html,<script>window.__KESTRILO__.invoke('sneak');"
      "window.webkit.messageHandlers.kestrilo.postMessage('{\"kind\":\"invoke\",\"id\":1,"
      "\"cmd\":\"sneak\"}');document.title='posted'</script>";
  host.ready = [&] {
    ASSERT_TRUE(backend->create_window(config(page)).ok());
    g_timeout_add(
        1500,
        +[](gpointer b) -> gboolean {
          static_cast<WindowBackend*>(b)->quit(0);
          return G_SOURCE_REMOVE;
        },
        backend.get());
  };
  EXPECT_EQ(run_with_limit(*backend, host), 0);
  EXPECT_TRUE(host.invocations.empty());
}

// What a frame tries in order to reach the native side: its own message handler, its own
// bridge, the bridge's event on its own document and the page's bridge through its parent. It
// reports each outcome to the page, which gathers the reports of every frame.
constexpr const char* kFrameProbe = R"(<!doctype html><script>
  const outcome = (attempt) => { try { return attempt(); } catch (e) { return 'threw ' + e.name; } };
  const message = (cmd, args) => JSON.stringify({ kind: 'invoke', id: 1, cmd, args });
  const check = { proxies: ['127.0.0.1:9'], protocol: 'http', token: 'frame-token',
                  apiBaseUrl: 'http://127.0.0.1:9/api' };
  const report = {
    handler: outcome(() => { window.webkit.messageHandlers.kestrilo.postMessage(
        message('check_proxies_native_async', check)); return 'posted'; }),
    emit: outcome(() => { window.webkit.messageHandlers.kestrilo.postMessage(
        message('plugin:event|emit', { event: 'frame-probe', payload: 1 })); return 'posted'; }),
    bridge: outcome(() => typeof window.__KESTRILO__),
    event: outcome(() => document.dispatchEvent(new CustomEvent('kestrilo:invoke', {
        detail: message('frame-event', {}), cancelable: true })) ? 'not taken' : 'taken'),
    parent: PARENT_ATTEMPT,
  };
  parent.postMessage({ frame: FRAME_NAME, report }, '*');
</script>)";

// Fills the two placeholders of kFrameProbe; each must occur once, since a missing mark makes
// replace throw. The name goes between single quotes, so it must contain none.
std::string frame_probe(const std::string& name, bool try_parent) {
  std::string page = kFrameProbe;
  const auto put = [&](const std::string& mark, const std::string& text) {
    page.replace(page.find(mark), mark.size(), text);
  };
  put("PARENT_ATTEMPT", try_parent ? "outcome(() => { parent.__KESTRILO__.invoke('frame-parent'); "
                                     "return 'called'; })"
                                   : "'not tried'");
  put("FRAME_NAME", "'" + name + "'");
  return page;
}

// Escapes "&" and '"' so a page fits in a double-quoted srcdoc attribute; the scan resumes past
// each inserted entity, so "&amp;" is not escaped again. Example: a"b& becomes a&quot;b&amp;.
std::string html_attribute(std::string text) {
  for (std::size_t at = 0; (at = text.find_first_of("&\"", at)) != std::string::npos;) {
    const std::string entity = text[at] == '&' ? "&amp;" : "&quot;";
    text.replace(at, 1, entity);
    at += entity.size();
  }
  return text;
}

// The page collects one report per frame through window messages, then waits 500 ms before "done"
// so that any message a frame did manage to send would already have arrived.
TEST_F(GtkBackendTest, FramesOfAnyOriginCannotReachTheNativeSide) {
  // A frame of another origin (a web site on loopback), one of the page's own origin (srcdoc)
  // and a sandboxed one (an opaque origin), each trying every road it has.
  LoopbackSite site(
      std::map<std::string, std::string>{{"/frame.html", frame_probe("other origin", true)}});
  auto backend = make_backend({});
  ScriptedHost host(*backend);
  host.pages["/index.html"] = std::string(R"(<!doctype html><body><script>
    const k = window.__KESTRILO__;
    const reports = [];
    addEventListener('message', (e) => {
      reports.push(e.data);
      if (reports.length === 3) setTimeout(() => k.invoke('done', { reports }), 500);
    });
    k.listen('frame-probe', () => k.invoke('heard-frame-probe'));
  </script><iframe src=")") + site.origin() +
                              R"(/frame.html"></iframe><iframe srcdoc=")" +
                              html_attribute(frame_probe("own origin", false)) +
                              R"("></iframe><iframe sandbox="allow-scripts" srcdoc=")" +
                              html_attribute(frame_probe("sandboxed", true)) +
                              R"("></iframe></body>)";
  json reports;
  host.answer = [&](const Invocation& call) -> std::optional<std::pair<bool, json>> {
    if (call.cmd == "done") {
      reports = call.args["reports"];
      backend->quit(0);
    }
    return std::pair{true, json()};
  };
  host.ready = [&] { ASSERT_TRUE(backend->create_window(config()).ok()); };
  EXPECT_EQ(run_with_limit(*backend, host), 0);

  std::vector<std::string> commands;
  for (const Invocation& call : host.invocations) commands.push_back(call.cmd);
  // Only the page's own listen and "done" may arrive: no frame-sent check, emit, frame-event or
  // frame-parent command, and no "heard-frame-probe", which an emit reaching the host would have
  // triggered.
  EXPECT_EQ(commands, (std::vector<std::string>{"plugin:event|listen", "done"}));
  ASSERT_EQ(reports.size(), 3u) << reports.dump();
  for (const json& report : reports) {
    SCOPED_TRACE(report.dump());
    const json& r = report["report"];
    EXPECT_EQ(r["handler"], "threw TypeError");
    EXPECT_EQ(r["emit"], "threw TypeError");
    EXPECT_EQ(r["bridge"], "undefined");
    EXPECT_EQ(r["event"], "not taken");
    // A frame of the page's own origin can script the page itself, as any such frame can:
    // it is the page's to embed, and it is not asked.
    if (report["frame"] != "own origin") {
      EXPECT_EQ(r["parent"], "threw SecurityError");
    }
  }
  // The loopback site was asked for the frame once and nothing else.
  EXPECT_EQ(site.requests(), (std::vector<std::string>{"GET /frame.html HTTP/1.1"}));
}

// The page asks to leave, then navigates to the loopback site, whose page still has the bridge;
// its invoke arrives tagged with the loopback origin.
TEST_F(GtkBackendTest, ATopFrameNavigatedElsewhereSpeaksWithItsNewOrigin) {
  // The page leaves the local origin: what the next page sends is that page's, never the
  // local page's, so the application refuses it.
  LoopbackSite site(std::map<std::string, std::string>{{"/elsewhere.html", R"(<!doctype html>
    <script>window.__KESTRILO__.invoke('from-elsewhere');</script>)"}});
  auto backend = make_backend({});
  ScriptedHost host(*backend);
  host.pages["/index.html"] =
      "<!doctype html><script>window.__KESTRILO__.invoke('leaving')"
      ".then(() => { location.href = '" +
      site.origin() + "/elsewhere.html'; });</script>";
  host.answer = [&](const Invocation& call) -> std::optional<std::pair<bool, json>> {
    if (call.cmd == "from-elsewhere") backend->quit(0);
    return std::pair{true, json()};
  };
  host.ready = [&] { ASSERT_TRUE(backend->create_window(config()).ok()); };
  EXPECT_EQ(run_with_limit(*backend, host), 0);
  ASSERT_EQ(host.invocations.size(), 2u);
  EXPECT_EQ(host.invocations[0].origin, "app://localhost");
  EXPECT_EQ(host.invocations[1].cmd, "from-elsewhere");
  EXPECT_EQ(host.invocations[1].origin, site.origin());
}

// One task is posted from the test thread and one from another thread, both before run(); they
// wait until on_ready is done, run in posting order, and a task posted from the ready hook comes
// after them on the test thread.
TEST_F(GtkBackendTest, TasksPostedBeforeTheLoopRunsRunOnceItIsReadyInTheirOrder) {
  // Plugins start before the loop: what they post then (a hand-over from a second launch) is
  // kept, not dropped.
  auto backend = make_backend({});
  ScriptedHost host(*backend);
  std::vector<std::string> order;
  const auto main_thread = std::this_thread::get_id();
  bool on_main = true;
  backend->post([&] { order.push_back("first"); });
  // The thread is joined before run(), so "second" is queued before the loop starts.
  std::thread([&] { backend->post([&] { order.push_back("second"); }); }).join();
  host.ready = [&] {
    order.push_back("ready");
    backend->post([&] {
      order.push_back("posted while ready");
      on_main = std::this_thread::get_id() == main_thread;
      backend->quit(0);
    });
  };
  EXPECT_EQ(run_with_limit(*backend, host, 20), 0);
  EXPECT_EQ(order, (std::vector<std::string>{"ready", "first", "second", "posted while ready"}));
  EXPECT_TRUE(on_main);
}

// Nine synthetic clicks. The host must be asked to open exactly four: a _blank https link, a
// Ctrl-click, a Shift-clicked mailto and a _blank tel link. A plain same-tab link, a file: link, a
// click the page cancelled, a middle click and an Alt-click are not sent.
TEST_F(GtkBackendTest, OpenerScriptSendsOnlyQualifyingLinkClicksToOpenUrl) {
  auto backend = make_backend({});
  ScriptedHost host(*backend);
  host.pages["/index.html"] = R"(<!doctype html><body><script>
    const click = (href, target, init) => {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      document.body.append(a);
      const event = new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true }, init));
      return a.dispatchEvent(event) ? 'followed' : 'taken';
    };
    document.addEventListener('click', (e) => {
      if (e.target.href && e.target.href.includes('cancelled')) e.preventDefault();
    });
    // Stop every default navigation: only the opener's own handling is looked at.
    window.addEventListener('click', (e) => { if (!e.defaultPrevented) e.preventDefault(); }, false);
    const outcomes = [
      click('https://example.org/blank', '_blank', {}),
      click('http://example.org/ctrl', '', { ctrlKey: true }),
      click('mailto:support@example.org', '', { shiftKey: true }),
      click('tel:+100', '_blank', {}),
      click('https://example.org/plain', '', {}),
      click('file:///etc/passwd', '_blank', {}),
      click('https://example.org/cancelled', '_blank', {}),
      click('https://example.org/middle', '_blank', { button: 1 }),
      click('https://example.org/alt', '_blank', { altKey: true }),
    ];
    setTimeout(() => window.__KESTRILO__.invoke('done', { outcomes }), 200);
  </script>)";
  std::vector<std::string> opened;
  json outcomes;
  host.answer = [&](const Invocation& call) -> std::optional<std::pair<bool, json>> {
    if (call.cmd == "plugin:opener|open_url") opened.push_back(call.args["url"]);
    if (call.cmd == "done") {
      outcomes = call.args["outcomes"];
      backend->quit(0);
    }
    return std::pair{true, json()};
  };
  host.ready = [&] { ASSERT_TRUE(backend->create_window(config()).ok()); };
  EXPECT_EQ(run_with_limit(*backend, host), 0);
  EXPECT_EQ(opened,
            (std::vector<std::string>{"https://example.org/blank", "http://example.org/ctrl",
                                      "mailto:support@example.org", "tel:+100"}));
  // Every click ran; the window listener keeps any of them from navigating the page away.
  EXPECT_EQ(outcomes.size(), 9u);
}

// Finds the first top-level window of `type` other than window "main" and hands it to `act`.
void with_toplevel(GType type, std::function<void(GtkWidget*)> act) {
  // Answers the first visible top-level of `type`; GTK_TYPE_WINDOW matches any window. The list
  // owns no reference to the windows, so only the list itself is freed.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) &&
        gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      act(GTK_WIDGET(item->data));
      break;
    }
  }
  g_list_free(toplevels);
}

// Runs `step` once after `ms` and then deletes it. The timer cannot be cancelled, so whatever
// `step` captures by reference must still live when it fires.
void later(guint ms, std::function<void()> step) {
  g_timeout_add(
      ms,
      +[](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(step)));
}

// After "asking" is answered the page calls alert and two confirms, each blocking its script until
// the native box is answered; the host answers OK, OK, Cancel, so yes is true and no false.
TEST_F(GtkBackendTest, AlertAndConfirmBecomeNativeDialogs) {
  auto backend = make_backend({});
  ScriptedHost host(*backend);
  host.pages["/index.html"] = R"(<!doctype html><script>
    window.__KESTRILO__.invoke('asking').then(() => {
      alert('Saved.');
      const yes = confirm('Delete the list?');
      const no = confirm('Really?');
      window.__KESTRILO__.invoke('answered', { yes, no });
    });
  </script>)";
  std::vector<std::string> texts;
  json answered;
  // Answers each native box as it comes: OK, OK, Cancel.
  std::vector<int> responses = {GTK_RESPONSE_OK, GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL};
  // Looks for a message box every 50 ms and, after answering one, waits 100 ms for the next; it
  // captures itself by reference to reschedule.
  std::function<void()> answer_next = [&] {
    bool found = false;
    with_toplevel(GTK_TYPE_MESSAGE_DIALOG, [&](GtkWidget* dialog) {
      found = true;
      gchar* text = nullptr;
      g_object_get(dialog, "text", &text, nullptr);
      texts.emplace_back(text ? text : "");
      g_free(text);
      // Responses are taken front first; a box beyond the three planned gets Cancel.
      const int response = responses.empty() ? GTK_RESPONSE_CANCEL : responses.front();
      if (!responses.empty()) responses.erase(responses.begin());
      gtk_dialog_response(GTK_DIALOG(dialog), response);
    });
    // Once the last box is answered nothing is looked for again: a timer left behind would
    // fire in the next test's loop.
    if (!responses.empty()) later(found ? 100 : 50, answer_next);
  };
  host.answer = [&](const Invocation& call) -> std::optional<std::pair<bool, json>> {
    // Answering starts only once the page is about to alert, so no box is looked for before one
    // can exist.
    if (call.cmd == "asking") later(50, answer_next);
    if (call.cmd == "answered") {
      answered = call.args;
      backend->quit(0);
    }
    return std::pair{true, json()};
  };
  host.ready = [&] { ASSERT_TRUE(backend->create_window(config()).ok()); };
  EXPECT_EQ(run_with_limit(*backend, host), 0);
  EXPECT_EQ(texts, (std::vector<std::string>{"Saved.", "Delete the list?", "Really?"}));
  EXPECT_EQ(answered, (json{{"yes", true}, {"no", false}}));
}

// The first dialog shows default_path as its suggested name and is accepted with a file in the
// data folder, answering that full path; the second, opened from the first callback, is cancelled
// and answers nullopt.
TEST_F(GtkBackendTest, SaveDialogAnswersTheChosenPathOrNothing) {
  auto backend = make_backend({});
  ScriptedHost host(*backend);
  host.pages["/index.html"] = "<!doctype html><script>window.__KESTRILO__.invoke('go')</script>";
  std::vector<std::optional<std::string>> answers;
  std::string suggested;
  const std::string target = data_dir_ + "/out.json";
  SaveDialogOptions options;
  options.default_path = "proxies.json";
  options.filters = {{"JSON", {"json"}}};
  host.answer = [&](const Invocation&) -> std::optional<std::pair<bool, json>> {
    // The second dialog opens only inside the first callback, so only one file chooser exists
    // whenever with_toplevel looks for one.
    backend->save_dialog("main", options, [&](std::optional<std::string> path) {
      answers.push_back(path);
      backend->save_dialog("main", options, [&](std::optional<std::string> second) {
        answers.push_back(second);
        backend->quit(0);
      });
      later(300, [] {
        with_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG, [](GtkWidget* dialog) {
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        });
      });
    });
    later(300, [&] {
      with_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG, [&](GtkWidget* dialog) {
        gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
        suggested = name ? name : "";
        g_free(name);
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), target.c_str());
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), "out.json");
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), data_dir_.c_str());
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      });
    });
    return std::pair{true, json()};
  };
  host.ready = [&] { ASSERT_TRUE(backend->create_window(config()).ok()); };
  EXPECT_EQ(run_with_limit(*backend, host), 0);
  EXPECT_EQ(suggested, "proxies.json");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], target);
  EXPECT_EQ(answers[1], std::nullopt);
}

// Four threads post 50 tasks each once the loop is ready; the 200th task quits with 7, which run()
// returns. Every task must run on the test thread, and a task posted after run() ended must never
// run.
TEST_F(GtkBackendTest, PostRunsTasksOnTheMainLoopFromAnyThread) {
  auto backend = make_backend({});
  ScriptedHost host(*backend);
  const auto main_thread = std::this_thread::get_id();
  std::atomic<int> ran{0};
  bool all_on_main = true;
  std::vector<std::thread> threads;
  host.ready = [&] {
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          backend->post([&] {
            // all_on_main is a plain bool: only tasks running on the loop's thread touch it.
            if (std::this_thread::get_id() != main_thread) all_on_main = false;
            if (++ran == 200) backend->quit(7);
          });
        }
      });
    }
  };
  // The threads were started from the ready hook inside run(); they are joined only after it.
  EXPECT_EQ(run_with_limit(*backend, host), 7);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_TRUE(all_on_main);
  backend->post([] { FAIL() << "a task posted after the loop ended ran"; });
}

TEST_F(GtkBackendTest, CtrlShiftIToggledDeveloperToolsAndClosingEndsTheLoop) {
  auto backend = make_backend({});
  ScriptedHost host(*backend);
  host.pages["/index.html"] = "<!doctype html><script>window.__KESTRILO__.invoke('go')</script>";
  bool opened = false, closed_again = false;
  auto press = [] {
    with_toplevel(GTK_TYPE_WINDOW, [](GtkWidget* window) {
      GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
      // The event holds a reference to the GdkWindow, which gdk_event_free releases.
      event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
      event->key.keyval = GDK_KEY_I;
      event->key.state = GDK_CONTROL_MASK | GDK_SHIFT_MASK;
      event->key.time = GDK_CURRENT_TIME;
      gdk_event_set_device(
          event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
      gtk_main_do_event(event);
      gdk_event_free(event);
    });
  };
  WebKitWebView* view = nullptr;
  host.answer = [&](const Invocation&) -> std::optional<std::pair<bool, json>> {
    with_toplevel(GTK_TYPE_WINDOW, [&](GtkWidget* window) {
      // Relies on the web view being the window's direct child.
      view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    });
    press();
    later(1500, [&] {
      opened = webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view)) != nullptr;
      press();
      later(1000, [&] {
        closed_again =
            webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view)) == nullptr;
        ASSERT_TRUE(backend->close_window("main").ok());
      });
    });
    return std::pair{true, json()};
  };
  host.ready = [&] { ASSERT_TRUE(backend->create_window(config()).ok()); };
  EXPECT_EQ(run_with_limit(*backend, host), 0);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(closed_again);
  EXPECT_EQ(host.closed, (std::vector<std::string>{"main"}));
}

// Closing as the close button does: a free page gets its beforeunload out before the window goes;
// a page stuck in a 20 s loop gets no unload, yet the window still closes well within 15 s.
TEST_F(GtkBackendTest, ClosingTheWindowLetsThePageUnloadFirstButNotForever) {
  // A page that is free unloads before the window goes; a page busy with a long script
  // does not keep the window open.
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy page" : "free page");
    auto backend = make_backend({});
    ScriptedHost host(*backend);
    host.pages["/index.html"] = std::string(R"(<!doctype html><script>
      const k = window.__KESTRILO__;
      addEventListener('beforeunload', () => k.invoke('unloading'));
      k.invoke('ready');)") +
                                (busy ? R"(
      setTimeout(() => { for (const t = Date.now(); Date.now() - t < 20000;); }, 0);)"
                                      : "") +
                                "</script>";
    bool unloading = false;
    host.answer = [&](const Invocation& call) -> std::optional<std::pair<bool, json>> {
      if (call.cmd == "ready") {
        // The close comes 300 ms after "ready", when the busy page's loop has already started.
        later(300, [] {
          // As the window manager's close button does it.
          with_toplevel(GTK_TYPE_WINDOW,
                        [](GtkWidget* window) { gtk_window_close(GTK_WINDOW(window)); });
        });
      }
      if (call.cmd == "unloading") unloading = true;
      return std::pair{true, json()};
    };
    host.ready = [&] { ASSERT_TRUE(backend->create_window(config()).ok()); };
    // Timed around run() because the run limit itself is 60 s, far above the 15 s bound.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_with_limit(*backend, host), 0);
    const auto took = std::chrono::steady_clock::now() - started;
    // The unload report arrives only from the free page.
    EXPECT_EQ(unloading, !busy);
    EXPECT_EQ(host.closed, (std::vector<std::string>{"main"}));
    EXPECT_LT(took, std::chrono::seconds(15));
  }
}

}  // namespace
}  // namespace kestrilo::shell::gtk
