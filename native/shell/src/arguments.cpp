#include "kestrilo/shell/command_request.hpp"

namespace kestrilo::shell {
namespace {

std::string_view json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "an unknown value";
  }
}

Error invalid(const CommandRequest& request, std::string_view key, std::string_view reason) {
  return Error::invalid_argument("invalid argument `" + std::string(key) + "` of command `" +
                                 request.name + "`: " + std::string(reason));
}

// The value under `key`, or the error for a body that is not a JSON object.
Result<const Json*> lookup(const CommandRequest& request, std::string_view key) {
  if (!request.body_is_json || !request.args.is_object()) {
    return invalid(request, key, "the arguments are not a JSON object");
  }
  auto it = request.args.find(key);
  return it == request.args.end() ? nullptr : &*it;
}

}  // namespace

Result<std::string> read_string(const CommandRequest& request, std::string_view key) {
  auto value = lookup(request, key);
  if (!value) return value.error();
  if (*value == nullptr) return invalid(request, key, "missing required key");
  if (!(*value)->is_string()) {
    return invalid(request, key, "expected a string, found " + std::string(json_kind(**value)));
  }
  return (*value)->get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(const CommandRequest& request,
                                                        std::string_view key) {
  auto value = lookup(request, key);
  if (!value) return value.error();
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
  if (!(*value)->is_string()) {
    return invalid(request, key,
                   "expected a string or null, found " + std::string(json_kind(**value)));
  }
  return std::optional<std::string>((*value)->get<std::string>());
}

Result<std::vector<std::string>> read_string_list(const CommandRequest& request,
                                                  std::string_view key) {
  auto value = lookup(request, key);
  if (!value) return value.error();
  if (*value == nullptr) return invalid(request, key, "missing required key");
  if (!(*value)->is_array()) {
    return invalid(request, key,
                   "expected an array of strings, found " + std::string(json_kind(**value)));
  }
  std::vector<std::string> out;
  out.reserve((*value)->size());
  for (std::size_t i = 0; i < (*value)->size(); ++i) {
    const Json& element = (**value)[i];
    if (!element.is_string()) {
      return invalid(request, key,
                     "element " + std::to_string(i) + " is " + std::string(json_kind(element)) +
                         ", expected a string");
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

Result<bool> read_optional_bool(const CommandRequest& request, std::string_view key,
                                bool fallback) {
  auto value = lookup(request, key);
  if (!value) return value.error();
  if (*value == nullptr || (*value)->is_null()) return fallback;
  if (!(*value)->is_boolean()) {
    return invalid(request, key, "expected a boolean, found " + std::string(json_kind(**value)));
  }
  return (*value)->get<bool>();
}

void reject_invalid_argument(CommandRequest& request, const Error& error) {
  request.responder.reject(error.message);
}

std::string command_not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::string not_supported_text(std::string_view command) {
  return std::string(command) + ": not supported by this build";
}

}  // namespace kestrilo::shell
