#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/connection_limits.hpp"
#include "http/session.hpp"
#include "http/session_tracker.hpp"
#include "log/json_log.hpp"
#include "routing/dispatcher.hpp"

namespace kestrilo::online {

struct ServerOptions {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 8787;  // 0: a free port, reported in the "listening" log line
  std::optional<std::filesystem::path> tls_certificate;
  std::optional<std::filesystem::path> tls_private_key;
  ConnectionLimits limits;
  unsigned threads = 0;  // 0: one per hardware thread
  // How long a graceful shutdown waits for open connections before it closes them.
  std::chrono::seconds shutdown_grace{10};
};

// Accepts connections and serves them with the dispatcher on a pool of threads, until SIGINT
// or SIGTERM: then it stops accepting, lets every connection finish the request under way,
// and returns from run().
class Server {
 public:
  Server(ServerOptions options, const Dispatcher& dispatcher, JsonLog& log);
  ~Server();

  // Binds the listening socket; throws std::runtime_error with the reason when it cannot.
  void bind();
  std::uint16_t bound_port() const;
  // Serves until a shutdown signal (or stop()), then returns.
  void run();
  // Starts the graceful shutdown from any thread.
  void stop();

 private:
  // `client_waiting`: the listening socket was found readable just before.
  void do_accept(bool client_waiting = false);
  void on_accepted(boost::asio::ip::tcp::socket socket);
  void on_accept_error(const boost::system::error_code& ec, bool client_waiting);
  void begin_shutdown(const std::string& reason);

  ServerOptions options_;
  const Dispatcher& dispatcher_;
  JsonLog& log_;
  // Before the I/O context: the handlers it destroys with it may still hold connections, which
  // leave the tracker when they go.
  SessionTracker tracker_;
  std::unique_ptr<SessionEnvironment> env_;
  // One I/O context for each thread, run by that thread alone. A connection stays on the context
  // it was accepted onto, so every step of a request runs on the thread whose socket became
  // ready: with one context shared by all the threads, each step woke another thread for the
  // next, and a request waited on several wake-ups. The first context also holds the acceptor,
  // the signals and the shutdown.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  // Keeps the contexts running while they have no connection, until the shutdown is done.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_;
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // On the acceptor's strand, as is everything below it up to the signals.
  boost::asio::steady_timer accept_timer_;
  std::size_t next_context_ = 0;  // the one the next connection is accepted onto
  // While accepting fails for want of descriptors: since when, and how often it was tried.
  std::optional<std::chrono::steady_clock::time_point> accept_paused_since_;
  std::uint64_t accept_retries_ = 0;
  // Connections closed to make room (or refused for want of it) since the last such log line.
  std::uint64_t shed_ = 0;
  std::uint64_t refused_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_shed_line_;
  std::optional<std::chrono::steady_clock::time_point> last_error_line_;
  boost::asio::signal_set signals_;
  // Shutdown runs on this timer's strand.
  boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                    boost::asio::wait_traits<std::chrono::steady_clock>,
                                    boost::asio::strand<boost::asio::io_context::executor_type>>
      grace_timer_;
  std::atomic<bool> stopping_{false};
};

}  // namespace kestrilo::online
