#pragma once

#include <boost/beast/http/verb.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routing/request_context.hpp"
#include "routing/response.hpp"

namespace kestrilo::online {

// A handler answers one route. It may throw HttpError for an exact status; any other exception
// becomes a 500 in the dispatcher.
using Handler = std::function<Response(const RequestContext&)>;

// Where a route's handler runs: on the I/O thread that read the request, when it only computes;
// on the blocking lane when it waits on the database or the file system; on the hashing lane
// when it hashes a password (Argon2id takes a core and its memory for a while).
enum class Lane { io, blocking, hashing };

// Routes by method and path. A pattern is a path of "/"-separated segments; a segment ":name"
// matches any one non-empty segment and hands it to the handler as a path parameter. Literal
// segments win over parameters when both would match. HEAD requests use the GET route. The
// path matched is the request's as it came, percent-encoded: it is split at its own "/" and
// each segment decoded after, so "%2F" is a character of its segment, never a separator.
class Router {
 public:
  // Registers one route. Registering the same method and pattern twice is an error.
  void add(boost::beast::http::verb method, std::string_view pattern, Handler handler,
           Lane lane = Lane::io);
  void get(std::string_view pattern, Handler handler, Lane lane = Lane::io);
  void post(std::string_view pattern, Handler handler, Lane lane = Lane::io);
  void put(std::string_view pattern, Handler handler, Lane lane = Lane::io);
  void del(std::string_view pattern, Handler handler, Lane lane = Lane::io);

  struct Match {
    const Handler* handler = nullptr;  // null when the path matched but not the method
    Lane lane = Lane::io;
    std::map<std::string, std::string> path_params;
    std::vector<boost::beast::http::verb> allowed;  // every method the path answers
  };
  // nullopt when no route has this percent-encoded path (or its encoding is broken).
  std::optional<Match> match(boost::beast::http::verb method, std::string_view path) const;

 private:
  struct Route {
    boost::beast::http::verb method;
    std::vector<std::string> segments;
    Handler handler;
    Lane lane;
  };
  std::vector<Route> routes_;
};

// Splits a path on "/", dropping the empty segments of leading, trailing and doubled slashes.
std::vector<std::string_view> split_path(std::string_view path);

}  // namespace kestrilo::online
