#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/connection_limits.hpp"
#include "http/session_tracker.hpp"
#include "routing/dispatcher.hpp"

namespace kestrilo::online {

// What every connection shares; outlives every session.
struct SessionEnvironment {
  const Dispatcher& dispatcher;
  ConnectionLimits limits;
  SessionTracker& tracker;
};

// Serves one accepted connection until it closes: plain HTTP/1.1, or HTTPS after a TLS
// handshake with `tls`.
void start_plain_session(boost::asio::ip::tcp::socket socket, const SessionEnvironment& env);
void start_tls_session(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                       const SessionEnvironment& env);

}  // namespace kestrilo::online
