#pragma once
// Errors as values for the shell layer: every fallible operation answers a Result.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace kestrilo::shell {

enum class ErrorKind {
  failed,         // an operation of the shell or the system failed
  not_found,      // a window, state, command or file that does not exist
  not_supported,  // admitted, but nothing implements it here
  denied,         // refused by the permission authority or the origin check
  invalid_argument,
};

struct Error {
  ErrorKind kind = ErrorKind::failed;
  std::string message;

  static Error failed(std::string m) { return {ErrorKind::failed, std::move(m)}; }
  static Error not_found(std::string m) { return {ErrorKind::not_found, std::move(m)}; }
  static Error not_supported(std::string m) { return {ErrorKind::not_supported, std::move(m)}; }
  static Error denied(std::string m) { return {ErrorKind::denied, std::move(m)}; }
  static Error invalid_argument(std::string m) {
    return {ErrorKind::invalid_argument, std::move(m)};
  }
};

// A value or an Error. Result<void> carries only the error side.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &const_cast<Result*>(this)->checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return const_cast<Result*>(this)->checked(); }

  const Error& error() const {
    if (ok()) throw std::logic_error("Result holds a value, not an error");
    return std::get<1>(v_);
  }

 private:
  T& checked() {
    if (!ok()) throw std::runtime_error(std::get<1>(v_).message);
    return std::get<0>(v_);
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const {
    if (ok()) throw std::logic_error("Result holds no error");
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace kestrilo::shell
