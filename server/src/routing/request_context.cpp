/*
 * Read helpers over the request a RequestContext refers to and the maps route filled in; header
 * views point into the request's storage and live only as long as it does.
 */
#include "routing/request_context.hpp"

#include <stdexcept>

namespace kestrilo::online {

std::optional<std::string_view> RequestContext::header(std::string_view name) const {
  // Beast's field lookup ignores case and returns the first of repeated headers.
  const auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string> RequestContext::bearer_token() const {
  const auto value = header("Authorization");
  if (!value) return std::nullopt;
  // The scheme and its single space match case-insensitively; the rest is the token unchanged, so
  // "Bearer " gives "" and "Bearer" alone gives nullopt.
  constexpr std::string_view scheme = "bearer ";
  if (value->size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = (*value)[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) return std::nullopt;
  }
  return std::string(value->substr(scheme.size()));
}

std::optional<std::string> RequestContext::query_param(const std::string& name) const {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

const std::string& RequestContext::path_param(const std::string& name) const {
  const auto it = path_params.find(name);
  // A route lacking the name is a programming error; the dispatcher's catch of std::exception
  // answers it with 500.
  if (it == path_params.end()) throw std::logic_error("route has no path parameter " + name);
  return it->second;
}

}  // namespace kestrilo::online
