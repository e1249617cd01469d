/*
 * Carries each request along one path: begin wraps it in a shared Call with the peer, the resolved
 * client and the scheme; route parses the target, checks the host and the origin, answers OPTIONS
 * and method refusals, or else picks the handler and lane; run_handler turns thrown failures into
 * answers; finish adds CORS headers and the access log line. dispatch posts the handler to the
 * lane's pool and returns nullopt when the lane has a pool, while handle runs everything inline.
 * The Call is shared so a queued job keeps the request and its context alive after dispatch has
 * returned.
 */
#include "routing/dispatcher.hpp"

#include <boost/url/parse.hpp>
#include <chrono>

#include "routing/http_error.hpp"

namespace kestrilo::online {

namespace http = boost::beast::http;
namespace ip = boost::asio::ip;

namespace {

// ASCII-only: bytes outside 'A'..'Z', including non-ASCII ones, pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The Host header without its port ("[::1]:8787" -> "::1", "a.example:443" -> "a.example").
std::string host_name(std::string_view host) {
  // A bracketed IPv6 literal keeps the text between the brackets: "[::1]:8787" has close 4, so
  // substr(1, 3) gives "::1"; without a closing bracket everything after '[' is kept, and trailing
  // dots are not stripped on this path.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return lower(host.substr(1, close == std::string_view::npos ? host.npos : close - 1));
  }
  // A colon counts as a port separator only when it is the sole colon, so an unbracketed IPv6
  // address stays whole; trailing dots then go, so "a.example." matches "a.example".
  if (const auto colon = host.rfind(':');
      colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return lower(host);
}

// GET is followed by HEAD because the router serves HEAD with the GET handler, and OPTIONS always
// comes last: {get, post} gives "GET, HEAD, POST, OPTIONS", and an empty list gives "OPTIONS".
std::string methods_text(const std::vector<http::verb>& methods) {
  std::string text;
  for (const auto method : methods) {
    if (!text.empty()) text += ", ";
    text += std::string(http::to_string(method));
    if (method == http::verb::get) text += ", HEAD";
  }
  if (!text.empty()) text += ", ";
  return text + "OPTIONS";
}

}  // namespace

// One request on its way through the dispatcher; shared with the lane's job that runs it.
struct Dispatcher::Call {
  // Owning the request keeps context.request, a reference to it, valid while a lane's job still
  // runs.
  std::shared_ptr<const HttpRequest> request;
  RequestContext context;
  // Null until route finds a handler; the io lane means the handler runs on the calling thread.
  const Handler* handler = nullptr;
  Lane lane = Lane::io;
  std::chrono::steady_clock::time_point started;
};

Dispatcher::Dispatcher(Router router, CorsPolicy cors, ClientAddressResolver clients,
                       Settings settings, JsonLog& log, DispatchLanes lanes)
    : router_(std::move(router)),
      cors_(std::move(cors)),
      clients_(std::move(clients)),
      settings_(std::move(settings)),
      log_(log),
      lanes_(lanes) {
  // The configured names go through the same normalising as incoming Host headers so route can
  // compare exactly: "API.Example:443" becomes "api.example".
  for (auto& host : settings_.service_hosts) host = host_name(host);
}

Response Dispatcher::error(http::status status, const std::string& message) {
  return Response::json({{"message", message}}, status);
}

Response Dispatcher::busy() {
  // The text goes under both "msg" and "message"; Retry-After asks the client to wait one second.
  Response busy = Response::json({{"success", false}, {"msg", busy_text}, {"message", busy_text}},
                                 http::status::service_unavailable);
  busy.with_header("Retry-After", "1");
  return busy;
}

std::shared_ptr<Dispatcher::Call> Dispatcher::begin(std::shared_ptr<const HttpRequest> request,
                                                    const Connection& connection) const {
  const auto started = std::chrono::steady_clock::now();
  const HttpRequest& r = *request;
  // r is bound before the request is moved into the Call; the move keeps the same object, so the
  // context's reference points at what the Call owns.
  auto call = std::make_shared<Call>(
      Call{.request = std::move(request),
           .context = RequestContext{.request = r,
                                     .peer = unmap(connection.peer),
                                     .client = clients_.resolve(r, connection.peer),
                                     .tls = connection.tls,
                                     .local_port = connection.local_port},
           .started = started});
  auto& context = call->context;
  // Over our own TLS the scheme is https; otherwise X-Forwarded-Proto counts only from a trusted
  // peer, compared case-insensitively, and anything else leaves "http".
  if (connection.tls) {
    context.scheme = "https";
  } else if (clients_.is_trusted(context.peer)) {
    const auto proto = context.header("X-Forwarded-Proto");
    if (proto && lower(*proto) == "https") context.scheme = "https";
  }
  return call;
}

// A null result means the handler runs inline: always for the io lane, and for a lane whose pool
// was left null in DispatchLanes.
WorkPool* Dispatcher::pool_of(Lane lane) const {
  switch (lane) {
    case Lane::blocking:
      return lanes_.blocking;
    case Lane::hashing:
      return lanes_.hashing;
    case Lane::io:
      break;
  }
  return nullptr;
}

std::optional<Response> Dispatcher::dispatch(std::shared_ptr<const HttpRequest> request,
                                             const Connection& connection, Done done) const {
  auto call = begin(std::move(request), connection);
  if (auto refused = route(*call)) return finish(*call, std::move(*refused));
  WorkPool* pool = pool_of(call->lane);
  if (!pool) return finish(*call, run_handler(*call));
  // The job captures the shared Call, not a reference, and calls done from the pool's thread.
  const bool queued = pool->try_post(
      [this, call, done = std::move(done)] { done(finish(*call, run_handler(*call))); });
  if (queued) return std::nullopt;
  // A full queue: the client does better to come back than to wait behind it.
  log_.warn("lane_full", {{"lane", pool->name()}, {"queueLimit", pool->queue_limit()}});
  return finish(*call, busy());
}

Response Dispatcher::handle(const HttpRequest& request, const Connection& connection) const {
  // A no-op deleter lets the caller keep ownership; this holds because everything finishes before
  // handle returns.
  auto call =
      begin(std::shared_ptr<const HttpRequest>(&request, [](const HttpRequest*) {}), connection);
  if (auto refused = route(*call)) return finish(*call, std::move(*refused));
  return finish(*call, run_handler(*call));
}

// Every answer passes here, refusals and 503s included, so each gets its CORS headers and one log
// line.
Response Dispatcher::finish(Call& call, Response response) const {
  const auto& context = call.context;
  add_cors_headers(context, response);
  if (settings_.access_log && log_.enabled(LogLevel::info)) {
    const auto elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - call.started)
            .count();
    // The duration is cut, not rounded, to two decimals: 12.3456 ms becomes 1234, then 12.34. The
    // path shows "?" when the target failed to parse.
    log_.info("request", {{"method", std::string(call.request->method_string())},
                          {"path", context.path.empty() ? std::string("?") : context.path},
                          {"status", static_cast<unsigned>(response.status)},
                          {"client", context.client.to_string()},
                          {"ms", static_cast<double>(static_cast<long>(elapsed * 100)) / 100}});
  }
  return response;
}

std::optional<Response> Dispatcher::route(Call& call) const {
  auto& context = call.context;
  const auto& request = context.request;
  const auto target = boost::urls::parse_origin_form(
      std::string_view(request.target().data(), request.target().size()));
  if (!target) return error(http::status::bad_request, "Malformed request target");
  context.path = target->path();
  // Assigning into the map makes the last of repeated parameters win.
  for (const auto& param : target->params()) context.query[param.key] = param.value;

  // A missing Host becomes the empty name.
  context.host = host_name(context.header("Host").value_or(""));
  if (!settings_.service_hosts.empty()) {
    bool known = false;
    for (const auto& host : settings_.service_hosts) {
      if (context.host == host) {
        known = true;
      } else if (context.host.size() > host.size() + 1 && context.host.ends_with(host) &&
                 context.host[context.host.size() - host.size() - 1] == '.') {
        known = true;
        context.session_label = context.host.substr(0, context.host.find('.'));
      }
      if (known) break;
    }
    if (!known) return error(http::status::misdirected_request, "Unknown host");
  }

  // The origin is checked before routing, so a refused origin gets 403 even on an unknown path;
  // requests without Origin skip the check.
  const auto origin = context.header("Origin");
  if (origin && !cors_.allows(*origin)) {
    return error(http::status::forbidden, "Origin not allowed");
  }

  // The still-encoded path is passed so the router splits before decoding.
  const auto match = router_.match(request.method(), target->encoded_path());
  if (!match) return error(http::status::not_found, "Not found");

  // OPTIONS on any known path is answered here and never reaches a handler; the preflight headers
  // are added only when both Origin (already allowed above) and Access-Control-Request-Method are
  // present.
  if (request.method() == http::verb::options) {
    // A preflight (or a plain OPTIONS): which methods this path answers.
    Response response = Response::no_content();
    response.with_header("Allow", methods_text(match->allowed));
    if (origin && context.header("Access-Control-Request-Method")) {
      response.with_header("Access-Control-Allow-Methods", methods_text(match->allowed));
      response.with_header("Access-Control-Allow-Headers",
                           std::string(CorsPolicy::allowed_headers));
      response.with_header("Access-Control-Max-Age", std::string(CorsPolicy::max_age));
    }
    return response;
  }
  // The path fits some route but none for this method.
  if (!match->handler) {
    return error(http::status::method_not_allowed, "Method not allowed")
        .with_header("Allow", methods_text(match->allowed));
  }
  context.path_params = match->path_params;
  // The pointer refers into router_'s routes and stays valid as long as this Dispatcher.
  call.handler = match->handler;
  call.lane = match->lane;
  return std::nullopt;
}

// HttpError supplies its own status and body; any other std::exception gives 503 when
// is_unavailable says so, else 500 with a fixed message, and the failure text appears only in the
// log.
Response Dispatcher::run_handler(Call& call) const {
  try {
    return (*call.handler)(call.context);
  } catch (const HttpError& e) {
    return Response::json(e.body(), e.status());
  } catch (const std::exception& e) {
    const std::string text = settings_.failure_text ? settings_.failure_text(e) : e.what();
    if (settings_.is_unavailable && settings_.is_unavailable(e)) {
      // Nothing is wrong with the request: the client comes back in a moment.
      log_.warn("storage_unavailable", {{"path", call.context.path}, {"error", text}});
      return busy();
    }
    log_.error("handler_failed", {{"path", call.context.path}, {"error", text}});
    return error(http::status::internal_server_error, "Internal server error");
  }
}

// The exact allowed origin is echoed back, and "Vary: Origin" keeps caches from serving one
// origin's answer to another; a refused origin's 403 therefore carries no CORS headers.
void Dispatcher::add_cors_headers(const RequestContext& context, Response& response) const {
  const auto origin = context.header("Origin");
  if (!origin || !cors_.allows(*origin)) return;
  response.with_header("Access-Control-Allow-Origin", std::string(*origin));
  response.with_header("Vary", "Origin");
}

}  // namespace kestrilo::online
