#pragma once

#include <boost/asio/ip/address.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/work_pool.hpp"
#include "http/client_address.hpp"
#include "log/json_log.hpp"
#include "routing/cors.hpp"
#include "routing/request_context.hpp"
#include "routing/response.hpp"
#include "routing/router.hpp"

namespace kestrilo::online {

// The pools that run the handlers of the blocking and hashing lanes; a lane without one runs on
// the calling thread.
struct DispatchLanes {
  WorkPool* blocking = nullptr;
  WorkPool* hashing = nullptr;
};

// The one layer between the wire and the handlers: reads the target, checks the host name
// and the page origin, answers CORS preflights, finds the route, runs the handler on the
// route's lane and turns every failure into its exact status (400 target, 403 origin, 404 path,
// 405 method, 421 host, HttpError's own status, 503 with "Retry-After" when the lane's queue is
// full or a handler meets storage that cannot serve at the moment, 500 anything else). Every
// answer leaves with its CORS headers and, when the access log is on, one log line.
class Dispatcher {
 public:
  // Whether a failure a handler threw says that what it depends on (the database) cannot serve
  // at the moment, so that the same request may succeed a little later.
  using UnavailableTest = std::function<bool(const std::exception&)>;

  // What a log line may tell of a handler's failure; what() unless the storage says less.
  using FailureText = std::function<std::string(const std::exception&)>;

  struct Settings {
    std::vector<std::string> service_hosts;  // empty: every host name
    bool access_log = true;
    UnavailableTest is_unavailable{};  // empty: no failure is
    FailureText failure_text{};        // empty: what()
  };

  Dispatcher(Router router, CorsPolicy cors, ClientAddressResolver clients, Settings settings,
             JsonLog& log, DispatchLanes lanes = {});

  // The connection a request came over.
  struct Connection {
    boost::asio::ip::address peer;
    std::uint16_t local_port = 0;
    bool tls = false;  // a TLS connection of our own
  };

  using Done = std::function<void(Response)>;
  // Answers at once on the calling thread when the route's lane is the I/O lane, or when the
  // request ends before a handler runs (a refusal, a preflight). Otherwise answers nullopt and
  // calls `done` later, from a thread of the route's lane, with the answer.
  std::optional<Response> dispatch(std::shared_ptr<const HttpRequest> request,
                                   const Connection& connection, Done done) const;

  // Everything on the calling thread, whatever the lane.
  Response handle(const HttpRequest& request, const Connection& connection) const;

  // The answer when a lane's queue is full or storage cannot serve: 503, "Retry-After: 1".
  static constexpr std::string_view busy_text = "The service is busy, please try again in a moment";
  static Response busy();

  // The body of every failure the service itself answers: {"message": text}.
  static Response error(boost::beast::http::status status, const std::string& message);

  JsonLog& log() const { return log_; }

 private:
  struct Call;
  std::shared_ptr<Call> begin(std::shared_ptr<const HttpRequest> request,
                              const Connection& connection) const;
  // What the request's route and headers decide before a handler runs: an answer, or else the
  // route's handler and lane.
  std::optional<Response> route(Call& call) const;
  Response run_handler(Call& call) const;
  Response finish(Call& call, Response response) const;
  WorkPool* pool_of(Lane lane) const;
  void add_cors_headers(const RequestContext& context, Response& response) const;

  Router router_;
  CorsPolicy cors_;
  ClientAddressResolver clients_;
  Settings settings_;
  JsonLog& log_;
  DispatchLanes lanes_;
};

}  // namespace kestrilo::online
