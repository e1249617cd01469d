#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kestrilo::platform {

// A failure of an operating-system call: the system's own message and, when the system gave
// one, its error number. `text()` is the form the application writes into its messages.
struct Error {
  std::string message;
  std::optional<int> os_code;

  // "<message> (os error <code>)", or the message alone when there is no number.
  [[nodiscard]] std::string text() const;
};

// The error of the calling thread's last failed call (errno, or GetLastError() on Windows).
[[nodiscard]] Error last_os_error();
// The system's message for an error number of the same kind.
[[nodiscard]] Error os_error(int code);

// A value or an Error; a small stand-in for std::expected.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] T& value() & { return std::get<0>(state_); }
  [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }
  [[nodiscard]] const Error& error() const { return std::get<1>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace kestrilo::platform
