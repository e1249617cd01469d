#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>

#include "kestrilo/platform/error.hpp"

namespace kestrilo::platform {

namespace detail {
// Runs `run(context)` on a new thread with a stack of at least `stack_size` bytes and the name
// `name`, and waits for it; `run` must not throw.
[[nodiscard]] Result<void> run_and_wait(std::string_view name, std::size_t stack_size,
                                        void (*run)(void*), void* context);
}  // namespace detail

// Runs `body` on a new thread with a stack of at least `stack_size` bytes and waits for it to
// end: for work that needs a deeper stack than the calling thread has. The thread is named
// `name` where the system names threads (Linux keeps its first 15 bytes; Windows from version
// 10 1607 on). Answers what `body` returns; what `body` throws is thrown again here, on the
// calling thread. When the system cannot make such a thread, `body` does not run and the error
// is the system's ("Invalid argument" (os error 22) for a stack below the system's least).
template <class Body, class Value = std::invoke_result_t<Body&>>
[[nodiscard]] Result<Value> run_on_new_thread(std::string_view name, std::size_t stack_size,
                                              Body&& body) {
  std::conditional_t<std::is_void_v<Value>, bool, std::optional<Value>> value{};
  std::exception_ptr thrown;
  auto job = [&] {
    try {
      if constexpr (std::is_void_v<Value>) {
        body();
      } else {
        value.emplace(body());
      }
    } catch (...) {
      thrown = std::current_exception();
    }
  };
  auto ran = detail::run_and_wait(
      name, stack_size, [](void* context) { (*static_cast<decltype(job)*>(context))(); }, &job);
  if (!ran) return ran.error();
  if (thrown) std::rethrow_exception(thrown);
  if constexpr (std::is_void_v<Value>) {
    return {};
  } else {
    return std::move(*value);
  }
}

}  // namespace kestrilo::platform
