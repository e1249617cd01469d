/*
 * Reads typed arguments out of a command request's JSON body by key, and builds the error and
 * answer texts that commands share. Most readers go through lookup, which first checks that the
 * body is a JSON object and then yields a pointer to the member, or null when the key is absent.
 * Each reader then decides whether an absent or null member is an error or a default, and checks
 * the JSON type. A mismatch becomes an invalid-argument error naming the key, the command and what
 * was found. read_integer alone takes another path, through the JSON library's
 * value-with-fallback.
 */
#include "kestrilo/shell/command_request.hpp"

namespace kestrilo::shell {
namespace {

// Names a value's JSON type with its article, for error texts. All three number kinds read "a
// number", so an error never says whether a number was signed, unsigned or fractional.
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

// The value under `key`, or the error for a body that is not a JSON object.
Result<const Json*> lookup(const CommandRequest& request, std::string_view key) {
  // Both checks are needed: a body that did not come as JSON is refused, and so is a JSON body
  // that is an array or a scalar. Either way every key fails with the same reason.
  if (!request.body_is_json || !request.args.is_object()) {
    return argument_error(request, key, "the arguments are not a JSON object");
  }
  auto it = request.args.find(key);
  // An absent key is a success holding nullptr, kept apart from the error case. A key present with
  // value null yields a pointer to that null.
  return it == request.args.end() ? nullptr : &*it;
}

}  // namespace

Result<std::string> read_string(const CommandRequest& request, std::string_view key) {
  auto value = lookup(request, key);
  if (!value) return value.error();
  // Absent means "missing required key", but an explicit null passes this test and is then refused
  // as "found null".
  if (*value == nullptr) return argument_error(request, key, "missing required key");
  if (!(*value)->is_string()) {
    return argument_error(request, key,
                          "expected a string, found " + std::string(json_kind(**value)));
  }
  return (*value)->get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(const CommandRequest& request,
                                                        std::string_view key) {
  auto value = lookup(request, key);
  if (!value) return value.error();
  // An absent key and an explicit null both give an empty optional.
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
  if (!(*value)->is_string()) {
    return argument_error(request, key,
                          "expected a string or null, found " + std::string(json_kind(**value)));
  }
  return std::optional<std::string>((*value)->get<std::string>());
}

Result<std::vector<std::string>> read_string_list(const CommandRequest& request,
                                                  std::string_view key) {
  auto value = lookup(request, key);
  if (!value) return value.error();
  if (*value == nullptr) return argument_error(request, key, "missing required key");
  if (!(*value)->is_array()) {
    return argument_error(request, key,
                          "expected an array of strings, found " + std::string(json_kind(**value)));
  }
  std::vector<std::string> out;
  out.reserve((*value)->size());
  // The first element that is not a string fails the whole read, and no partial list is returned.
  // For example, ["a", 3] fails with "element 1 is a number, expected a string".
  for (std::size_t i = 0; i < (*value)->size(); ++i) {
    const Json& element = (**value)[i];
    if (!element.is_string()) {
      return argument_error(request, key,
                            "element " + std::to_string(i) + " is " +
                                std::string(json_kind(element)) + ", expected a string");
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
    return argument_error(request, key,
                          "expected a boolean, found " + std::string(json_kind(**value)));
  }
  return (*value)->get<bool>();
}

Result<std::uint64_t> read_unsigned(const CommandRequest& request, std::string_view key) {
  auto value = lookup(request, key);
  if (!value) return value.error();
  // Only JSON unsigned integers pass, so an absent key, -1 and 1.5 are all refused with the same
  // text.
  if (*value == nullptr || !(*value)->is_number_unsigned()) {
    return argument_error(request, key, "expected a non-negative integer");
  }
  return (*value)->get<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> read_channel(const CommandRequest& request,
                                                  std::string_view key) {
  auto value = lookup(request, key);
  if (!value) return value.error();
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::uint64_t>();
  if (!(*value)->is_number_unsigned()) return argument_error(request, key, "expected a channel");
  return std::optional<std::uint64_t>((*value)->get<std::uint64_t>());
}

Result<int> read_integer(const CommandRequest& request, std::string_view key, int fallback) {
  // As the JSON library reads a value with a fallback: arguments that are not an object throw,
  // and the call answers "<command> failed: " and the library's text.
  const Json value = request.args.value(key, Json(fallback));
  // An absent key yields the fallback. A present null is returned as null and refused here, and
  // 1.0 is refused as a float. Both signed and unsigned integers pass.
  if (!value.is_number_integer()) return argument_error(request, key, "expected an integer");
  return value.get<int>();
}

Result<std::string> read_bytes(const CommandRequest& request, std::string_view key) {
  auto value = lookup(request, key);
  if (!value) return value.error();
  const Json* bytes = *value;
  std::string out;
  bool valid = bytes != nullptr && bytes->is_array();
  if (valid) {
    out.reserve(bytes->size());
    for (const auto& b : *bytes) {
      // Each element must be an unsigned integer from 0 to 255. For example, [104, 105] gives
      // "hi", while 256, -1 or an absent key refuse the whole value.
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
        valid = false;
        break;
      }
      out.push_back(static_cast<char>(b.get<std::uint64_t>()));
    }
  }
  if (!valid) return argument_error(request, key, "expected an array of bytes");
  return out;
}

Result<Json> read_any(const CommandRequest& request, std::string_view key) {
  auto value = lookup(request, key);
  if (!value) return value.error();
  // An absent key comes back as a null Json, so the caller cannot tell it from an explicit null.
  return *value == nullptr ? Json() : **value;
}

Error argument_error(const CommandRequest& request, std::string_view key, std::string_view reason) {
  return Error::invalid_argument("invalid argument `" + std::string(key) + "` of command `" +
                                 request.name + "`: " + std::string(reason));
}

void reject_invalid_argument(CommandRequest& request, const Error& error) {
  // Only the error's message text reaches the page; its kind is not sent.
  request.responder.reject(error.message);
}

std::string command_not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::string not_supported_text(std::string_view command) {
  return std::string(command) + ": not supported by this build";
}

}  // namespace kestrilo::shell
