#include "routing/dispatcher.hpp"

#include <boost/url/parse.hpp>
#include <chrono>

#include "routing/http_error.hpp"

namespace kestrilo::service {

namespace http = boost::beast::http;
namespace ip = boost::asio::ip;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The Host header without its port ("[::1]:8787" -> "::1", "a.example:443" -> "a.example").
std::string host_name(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return lower(host.substr(1, close == std::string_view::npos ? host.npos : close - 1));
  }
  if (const auto colon = host.rfind(':');
      colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return lower(host);
}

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

Dispatcher::Dispatcher(Router router, CorsPolicy cors, ClientAddressResolver clients,
                       Settings settings, JsonLog& log)
    : router_(std::move(router)),
      cors_(std::move(cors)),
      clients_(std::move(clients)),
      settings_(std::move(settings)),
      log_(log) {
  for (auto& host : settings_.service_hosts) host = host_name(host);
}

Response Dispatcher::error(http::status status, const std::string& message) {
  return Response::json({{"message", message}}, status);
}

Response Dispatcher::handle(const HttpRequest& request, const Connection& connection) const {
  const auto started = std::chrono::steady_clock::now();
  RequestContext context{.request = request,
                         .peer = unmap(connection.peer),
                         .client = clients_.resolve(request, connection.peer),
                         .tls = connection.tls,
                         .local_port = connection.local_port};
  if (connection.tls) {
    context.scheme = "https";
  } else if (clients_.is_trusted(context.peer)) {
    const auto proto = context.header("X-Forwarded-Proto");
    if (proto && lower(*proto) == "https") context.scheme = "https";
  }
  Response response = route(context);
  add_cors_headers(context, response);
  if (settings_.access_log && log_.enabled(LogLevel::info)) {
    const auto elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    log_.info("request", {{"method", std::string(request.method_string())},
                          {"path", context.path.empty() ? std::string("?") : context.path},
                          {"status", static_cast<unsigned>(response.status)},
                          {"client", context.client.to_string()},
                          {"ms", static_cast<double>(static_cast<long>(elapsed * 100)) / 100}});
  }
  return response;
}

Response Dispatcher::route(RequestContext& context) const {
  const auto& request = context.request;
  const auto target = boost::urls::parse_origin_form(
      std::string_view(request.target().data(), request.target().size()));
  if (!target) return error(http::status::bad_request, "Malformed request target");
  context.path = target->path();
  for (const auto& param : target->params()) context.query[param.key] = param.value;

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

  const auto origin = context.header("Origin");
  if (origin && !cors_.allows(*origin)) {
    return error(http::status::forbidden, "Origin not allowed");
  }

  const auto match = router_.match(request.method(), context.path);
  if (!match) return error(http::status::not_found, "Not found");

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
  if (!match->handler) {
    return error(http::status::method_not_allowed, "Method not allowed")
        .with_header("Allow", methods_text(match->allowed));
  }
  context.path_params = match->path_params;
  try {
    return (*match->handler)(context);
  } catch (const HttpError& e) {
    return Response::json(e.body(), e.status());
  } catch (const std::exception& e) {
    log_.error("handler_failed", {{"path", context.path}, {"error", e.what()}});
    return error(http::status::internal_server_error, "Internal server error");
  }
}

void Dispatcher::add_cors_headers(const RequestContext& context, Response& response) const {
  const auto origin = context.header("Origin");
  if (!origin || !cors_.allows(*origin)) return;
  response.with_header("Access-Control-Allow-Origin", std::string(*origin));
  response.with_header("Vary", "Origin");
}

}  // namespace kestrilo::service
