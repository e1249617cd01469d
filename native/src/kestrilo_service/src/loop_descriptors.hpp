#pragma once

// One query loop's share of the check's descriptor budget: what it takes and gives back, and
// what it holds, all of which goes back when the loop ends. Private to the engine.

#include "check_state.hpp"

#include <cstddef>

namespace kestrilo {

class LoopDescriptors {
 public:
  explicit LoopDescriptors(CheckState& check) : check_(check) {}
  ~LoopDescriptors() { check_.give_descriptors(in_use_); }
  LoopDescriptors(const LoopDescriptors&) = delete;
  LoopDescriptors& operator=(const LoopDescriptors&) = delete;

  // Takes `count` when the budget holds them (CheckState::take_descriptors).
  bool take(std::size_t count) {
    if (!check_.take_descriptors(count)) return false;
    in_use_ += count;
    return true;
  }
  // Takes `count` whatever the budget holds: what the loop needs to exist at all.
  void claim(std::size_t count) {
    check_.claim_descriptors(count);
    in_use_ += count;
  }
  void give(std::size_t count) {
    in_use_ -= count;
    check_.give_descriptors(count);
  }
  // Whether the budget has any left, in this loop or another.
  bool any_free() const { return check_.descriptors_free(); }

 private:
  CheckState& check_;
  std::size_t in_use_ = 0;
};

}  // namespace kestrilo
