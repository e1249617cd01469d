#include "routing/request_context.hpp"

#include <stdexcept>

namespace kestrilo::service {

std::optional<std::string_view> RequestContext::header(std::string_view name) const {
  auto const it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string> RequestContext::bearer_token() const {
  auto const value = header("Authorization");
  if (!value) return std::nullopt;
  constexpr std::string_view scheme = "bearer ";
  if (value->size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char const c = (*value)[i];
    char const lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) return std::nullopt;
  }
  return std::string(value->substr(scheme.size()));
}

std::optional<std::string> RequestContext::query_param(std::string const& name) const {
  auto const it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::string const& RequestContext::path_param(std::string const& name) const {
  auto const it = path_params.find(name);
  if (it == path_params.end()) throw std::logic_error("route has no path parameter " + name);
  return it->second;
}

}  // namespace kestrilo::service
