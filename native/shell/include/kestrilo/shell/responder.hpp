#pragma once
// The answer of one command call.

#include <functional>
#include <memory>

#include "kestrilo/shell/bridge_protocol.hpp"

namespace kestrilo::shell {

// Answers one call exactly once, from any thread (the answer is marshalled to the main loop).
// A responder dropped unanswered rejects the call, so a page promise never hangs.
class Responder {
 public:
  Responder() = default;
  using Sink = std::function<void(bool ok, Json value)>;
  explicit Responder(Sink sink);

  void resolve(Json value = nullptr);
  void reject(Json error);
  bool answered() const noexcept;
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrilo::shell
