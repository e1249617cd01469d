#pragma once
// Errors as values for the whole native side: the platform, the shell and the application all
// answer a Result<T>, a value or an Error.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace kestrilo::platform {

enum class ErrorKind {
  failed,         // an operation of the system or of the program failed
  not_found,      // a window, state, command, folder or file that does not exist
  not_supported,  // admitted, but nothing implements it here
  denied,         // refused by the permission authority or the origin check
  invalid_argument,
};

// What failed, in words; for a failed operating-system call also the system's error number.
// `text()` is the form every message is written in.
struct Error {
  std::string message;
  std::optional<int> os_code;
  ErrorKind kind = ErrorKind::failed;

  // "<message> (os error <code>)", or the message alone when there is no number.
  [[nodiscard]] std::string text() const;

  static Error failed(std::string m) { return {std::move(m), std::nullopt, ErrorKind::failed}; }
  static Error not_found(std::string m) {
    return {std::move(m), std::nullopt, ErrorKind::not_found};
  }
  static Error not_supported(std::string m) {
    return {std::move(m), std::nullopt, ErrorKind::not_supported};
  }
  static Error denied(std::string m) { return {std::move(m), std::nullopt, ErrorKind::denied}; }
  static Error invalid_argument(std::string m) {
    return {std::move(m), std::nullopt, ErrorKind::invalid_argument};
  }
};

// The error of the calling thread's last failed call (errno, or GetLastError() on Windows).
[[nodiscard]] Error last_os_error();
// The system's message for an error number of the same kind.
[[nodiscard]] Error os_error(int code);

// A value or an Error; a small stand-in for std::expected. Reading the side that is not there
// throws: the value of an error as std::runtime_error with the error's text, the error of a
// value as std::logic_error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  [[nodiscard]] T& value() & { return checked(); }
  [[nodiscard]] const T& value() const& { return const_cast<Result*>(this)->checked(); }
  [[nodiscard]] T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &const_cast<Result*>(this)->checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return const_cast<Result*>(this)->checked(); }

  [[nodiscard]] const Error& error() const {
    if (ok()) throw std::logic_error("Result holds a value, not an error");
    return std::get<1>(state_);
  }

 private:
  T& checked() {
    if (!ok()) throw std::runtime_error(std::get<1>(state_).text());
    return std::get<0>(state_);
  }
  std::variant<T, Error> state_;
};

// Result<void> carries only the error side.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  [[nodiscard]] const Error& error() const {
    if (ok()) throw std::logic_error("Result holds no error");
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace kestrilo::platform
