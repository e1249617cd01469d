#include "http/server.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrilo::online {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::vector<std::unique_ptr<net::io_context>> make_contexts(unsigned threads) {
  if (threads == 0) threads = std::thread::hardware_concurrency();
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // A hint of 1: each context is run by one thread (other threads still post to it).
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    contexts.push_back(std::make_unique<net::io_context>(1));
  }
  return contexts;
}

}  // namespace

Server::Server(ServerOptions options, const Dispatcher& dispatcher, JsonLog& log)
    : options_(std::move(options)),
      dispatcher_(dispatcher),
      log_(log),
      env_(std::make_unique<SessionEnvironment>(
          SessionEnvironment{dispatcher_, options_.limits, tracker_})),
      contexts_(make_contexts(options_.threads)),
      acceptor_(net::make_strand(*contexts_.front())),
      accept_timer_(acceptor_.get_executor()),
      signals_(*contexts_.front(), SIGINT, SIGTERM),
      grace_timer_(net::make_strand(*contexts_.front())) {}

Server::~Server() = default;

void Server::bind() {
  if (options_.tls_certificate) {
    tls_.emplace(net::ssl::context::tls_server);
    tls_->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                      net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                      net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use);
    try {
      tls_->use_certificate_chain_file(options_.tls_certificate->string());
      tls_->use_private_key_file(options_.tls_private_key->string(), net::ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      throw std::runtime_error("cannot load the TLS certificate or key: " + std::string(e.what()));
    }
  }

  boost::system::error_code ec;
  const auto address = net::ip::make_address(options_.listen, ec);
  if (ec) throw std::runtime_error("not a listen address: \"" + options_.listen + "\"");
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on " + options_.listen + " port " +
                             std::to_string(options_.port) + ": " + ec.message());
  }
}

std::uint16_t Server::bound_port() const { return acceptor_.local_endpoint().port(); }

void Server::run() {
  const auto& limits = options_.limits;
  log_.info("listening", {{"address", options_.listen},
                          {"port", bound_port()},
                          {"tls", tls_.has_value()},
                          {"limits",
                           {{"bodyBytes", limits.body_bytes},
                            {"headerBytes", limits.header_bytes},
                            {"readTimeoutSeconds", limits.read_timeout.count()},
                            {"writeTimeoutSeconds", limits.write_timeout.count()},
                            {"idleTimeoutSeconds", limits.idle_timeout.count()},
                            {"pipelineLimit", limits.pipeline_limit},
                            {"maxConnections", limits.max_connections}}}});

  signals_.async_wait([this](boost::system::error_code ec, int signal) {
    if (ec) return;
    net::dispatch(grace_timer_.get_executor(),
                  [this, signal] { begin_shutdown(signal == SIGINT ? "SIGINT" : "SIGTERM"); });
  });
  net::post(acceptor_.get_executor(), [this] { do_accept(); });

  for (auto& context : contexts_) keep_.push_back(net::make_work_guard(*context));
  std::vector<std::thread> threads;
  threads.reserve(contexts_.size() - 1);
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([context = contexts_[i].get()] { context->run(); });
  }
  contexts_.front()->run();
  for (auto& thread : threads) thread.join();
  log_.info("stopped");
}

void Server::stop() {
  net::post(grace_timer_.get_executor(), [this] { begin_shutdown("stop"); });
}

namespace {

// How long accepting rests when the process is out of descriptors: long enough not to spin on
// a failing call, short enough that a freed descriptor serves the next client soon.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// At most one line in this time about connections closed to make room, or about other
// failures to accept.
constexpr auto kLogInterval = std::chrono::seconds(10);

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

// Whether a line limited to one a kLogInterval may be written now; notes it when so.
bool due(std::optional<std::chrono::steady_clock::time_point>& last) {
  const auto now = std::chrono::steady_clock::now();
  if (last && now - *last < kLogInterval) return false;
  last = now;
  return true;
}

}  // namespace

void Server::do_accept(bool client_waiting) {
  // Round the contexts: the connection's handlers all run on the one it is accepted onto.
  net::io_context& context = *contexts_[next_context_++ % contexts_.size()];
  acceptor_.async_accept(context,
                         [this, client_waiting](boost::system::error_code ec, tcp::socket socket) {
                           if (ec == net::error::operation_aborted || stopping_) return;
                           if (ec) {
                             on_accept_error(ec, client_waiting);
                             return;
                           }
                           on_accepted(std::move(socket));
                           do_accept();
                         });
}

void Server::on_accepted(tcp::socket socket) {
  if (accept_paused_since_) {
    const auto paused = std::chrono::steady_clock::now() - *accept_paused_since_;
    log_.info("accept_resumed",
              {{"pausedMs", std::chrono::duration_cast<std::chrono::milliseconds>(paused).count()},
               {"retries", accept_retries_}});
    accept_paused_since_.reset();
    accept_retries_ = 0;
  }
  if (tracker_.size() >= options_.limits.max_connections) {
    // Full: the connection idle the longest makes room; with none idle, the new one goes.
    if (tracker_.shed_oldest_idle()) {
      ++shed_;
    } else {
      ++refused_;
      boost::system::error_code ignored;
      socket.close(ignored);
    }
    if (due(last_shed_line_)) {
      log_.warn("connections_full", {{"maxConnections", options_.limits.max_connections},
                                     {"idleClosed", shed_},
                                     {"refused", refused_}});
      shed_ = refused_ = 0;
    }
    if (!socket.is_open()) return;
  }
  if (tls_) {
    start_tls_session(std::move(socket), *tls_, *env_);
  } else {
    start_plain_session(std::move(socket), *env_);
  }
}

void Server::on_accept_error(const boost::system::error_code& ec, bool client_waiting) {
  if (!out_of_descriptors(ec)) {
    // A connection that went away before it was taken, or the like: noted now and then.
    if (due(last_error_line_)) log_.warn("accept_failed", {{"error", ec.message()}});
    do_accept();
    return;
  }
  if (!client_waiting) {
    // Accepting is tried before any client is known to wait, and fails so whenever no
    // descriptor is free: wait for a client first.
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code wait_ec) {
      if (!wait_ec && !stopping_) do_accept(true);
    });
    return;
  }
  // Out of descriptors: trying again at once would fail again at once. The connection idle the
  // longest makes room, and accepting rests a moment; one line for the whole pause.
  const bool shed = tracker_.shed_oldest_idle();
  if (!accept_paused_since_) {
    accept_paused_since_ = std::chrono::steady_clock::now();
    log_.warn("accept_paused", {{"error", ec.message()},
                                {"openConnections", tracker_.size()},
                                {"idleClosed", shed},
                                {"retryMs", kAcceptPause.count()}});
  }
  ++accept_retries_;
  accept_timer_.expires_after(kAcceptPause);
  accept_timer_.async_wait([this](boost::system::error_code wait_ec) {
    if (!wait_ec && !stopping_) do_accept();
  });
}

void Server::begin_shutdown(const std::string& reason) {
  if (stopping_.exchange(true)) return;
  log_.info("shutting_down", {{"reason", reason}, {"openConnections", tracker_.size()}});
  net::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    accept_timer_.cancel();
  });
  signals_.cancel();
  // Runs on the timer's strand, as does the cancel once the last connection has closed.
  // Connections still busy after the grace time are cut off.
  grace_timer_.expires_after(options_.shutdown_grace);
  grace_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) {
      log_.warn("shutdown_forced", {{"openConnections", tracker_.size()}});
      for (auto& context : contexts_) context->stop();
    }
  });
  // With the last connection gone, the contexts run out of work and the threads end.
  tracker_.on_drained([this] {
    net::post(grace_timer_.get_executor(), [this] {
      grace_timer_.cancel();
      for (auto& keep : keep_) keep.reset();
    });
  });
  tracker_.shut_down_all();
}

}  // namespace kestrilo::online
