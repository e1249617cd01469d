#pragma once
// Deep links: the pending link of a cold start and the hand-over from later launches.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrilo/shell/app_handle.hpp"

namespace kestrilo {

inline constexpr std::string_view DEEP_LINK_PREFIX = "kestrilo://";
inline constexpr std::string_view DEEP_LINK_EVENT = "deep-link:received";

// The application's one managed state: the pending deep link, guarded by its mutex, which is
// held for exactly one store or one take.
class DeepLinkState {
 public:
  explicit DeepLinkState(std::optional<std::string> link = std::nullopt) : link_(std::move(link)) {}
  DeepLinkState(DeepLinkState&& other) noexcept : link_(other.take()) {}
  DeepLinkState& operator=(DeepLinkState&&) = delete;

  void store(std::string link) {
    std::lock_guard lock(mutex_);
    link_ = std::move(link);
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(link_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> link_;
};

// An argument is a deep link when it begins with DEEP_LINK_PREFIX byte for byte and is valid
// Unicode text (UTF-8) as a whole: an argument that is not can never carry a link.
bool is_deep_link(std::string_view argument);
// The first deep link among `args` (the program path included), unchanged.
std::optional<std::string> find_deep_link(const std::vector<std::string>& args);

// Called on the running instance's main thread once per later launch: brings window "main" to
// the front, stores the launch's first deep link and emits DEEP_LINK_EVENT with {"url": link}.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// Takes the pending deep link, leaving the state empty.
std::optional<std::string> consume_pending_deep_link(DeepLinkState& state);

}  // namespace kestrilo
