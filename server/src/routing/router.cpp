/*
 * Keeps routes as segment lists, each with a method, handler and lane. add refuses a second route
 * with the same method and segment text; match splits the raw path, decodes each segment, and
 * tests every route of the same length, where literal segments must be equal and ":name" segments
 * take anything. It gathers the methods of all fitting routes for Allow and picks the fitting
 * route of the wanted method with the most literal segments.
 */
#include "routing/router.hpp"

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <stdexcept>

namespace kestrilo::online {

namespace http = boost::beast::http;

// Empty segments are dropped: "/a//b/" gives ["a", "b"], while "" and "/" give none. Stepping
// start past the end ends the loop after the last segment.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

void Router::add(http::verb method, std::string_view pattern, Handler handler, Lane lane) {
  Route route{method, {}, std::move(handler), lane};
  for (auto segment : split_path(pattern)) route.segments.emplace_back(segment);
  // Pattern text is compared as written, so the same literal path registered twice for one method
  // throws.
  for (const auto& existing : routes_) {
    if (existing.method == method && existing.segments == route.segments) {
      throw std::logic_error("route registered twice: " + std::string(pattern));
    }
  }
  routes_.push_back(std::move(route));
}

void Router::get(std::string_view pattern, Handler handler, Lane lane) {
  add(http::verb::get, pattern, std::move(handler), lane);
}
void Router::post(std::string_view pattern, Handler handler, Lane lane) {
  add(http::verb::post, pattern, std::move(handler), lane);
}
void Router::put(std::string_view pattern, Handler handler, Lane lane) {
  add(http::verb::put, pattern, std::move(handler), lane);
}
void Router::del(std::string_view pattern, Handler handler, Lane lane) {
  add(http::verb::delete_, pattern, std::move(handler), lane);
}

namespace {

// How well a route fits: nullopt when it does not, else the number of literal segments
// (more literal segments is the more specific route).
std::optional<std::size_t> fit(const std::vector<std::string>& pattern,
                               const std::vector<std::string_view>& path,
                               std::map<std::string, std::string>* params) {
  if (pattern.size() != path.size()) return std::nullopt;
  std::size_t literals = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (!pattern[i].empty() && pattern[i][0] == ':') {
      // Parameters are written only when asked for; match scores with null and fills them once for
      // the winner.
      if (params) (*params)[pattern[i].substr(1)] = std::string(path[i]);
    } else if (pattern[i] == path[i]) {
      ++literals;
    } else {
      return std::nullopt;
    }
  }
  return literals;
}

}  // namespace

std::optional<Router::Match> Router::match(http::verb method, std::string_view path) const {
  // Split where the path itself has a "/", then decode each segment: an encoded slash ("%2F")
  // stays inside its segment.
  std::vector<std::string> decoded;
  for (const auto segment : split_path(path)) {
    const auto encoded = boost::urls::make_pct_string_view(segment);
    // Malformed percent-encoding makes the path unknown, which the dispatcher answers with 404.
    if (!encoded) return std::nullopt;
    decoded.push_back(encoded->decode());
  }
  const std::vector<std::string_view> segments(decoded.begin(), decoded.end());
  // HEAD is served by the GET route.
  const http::verb wanted = method == http::verb::head ? http::verb::get : method;

  Match result;
  const Route* best = nullptr;
  std::size_t best_fit = 0;
  bool path_known = false;
  for (const auto& route : routes_) {
    const auto f = fit(route.segments, segments, nullptr);
    if (!f) continue;
    path_known = true;
    if (std::find(result.allowed.begin(), result.allowed.end(), route.method) ==
        result.allowed.end()) {
      result.allowed.push_back(route.method);
    }
    // Strictly greater keeps the earlier route on a tie. For GET "/users/me", "/users/me" (2
    // literals) beats "/users/:id" (1).
    if (route.method == wanted && (!best || *f > best_fit)) {
      best = &route;
      best_fit = *f;
    }
  }
  // A known path without a route for the method still returns the allowed list with a null
  // handler, which becomes 405.
  if (!path_known) return std::nullopt;
  if (best) {
    // Filling the parameters only from the winner keeps values from other fitting routes out.
    fit(best->segments, segments, &result.path_params);
    result.handler = &best->handler;
    result.lane = best->lane;
  }
  return result;
}

}  // namespace kestrilo::online
