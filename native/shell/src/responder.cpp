/*
 * Responder keeps the sink in shared State, so every copy answers the same call. Only the first
 * resolve or reject reaches the sink. If the last copy is destroyed while no answer has been sent,
 * the sink gets a failure.
 */
#include <atomic>

#include "kestrilo/shell/responder.hpp"

namespace kestrilo::shell {

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};

  void answer(bool ok, Json value) {
    // exchange sets and tests the flag in one step, so two threads that answer at once cannot both
    // reach the sink.
    if (answered.exchange(true)) return;  // one answer per call
    if (sink) sink(ok, std::move(value));
  }
  ~State() {
    if (!answered.load()) answer(false, "the command ended without answering");
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Responder::resolve(Json value) {
  if (state_) state_->answer(true, std::move(value));
}

void Responder::reject(Json error) {
  if (state_) state_->answer(false, std::move(error));
}

bool Responder::answered() const noexcept { return state_ && state_->answered.load(); }

}  // namespace kestrilo::shell
