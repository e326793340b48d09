// MissingWindow: which of the last 64 sequence positions before the newest were counted lost and
// have not arrived since. A stream reader that meets a number a little behind the newest one
// (the network delivered it late, after a later one) asks here whether it was counted lost, so
// it can take it back off the loss count, or whether it already arrived (a duplicate).
//
// Threads: owned by one stream reader; no locks.
#pragma once

#include <cstdint>

namespace orvane {

class MissingWindow {
 public:
  static constexpr uint32_t kPositions = 64;

  // The stream moved forward to a new newest number, past `missing` lost ones.
  void advance(uint64_t missing) {
    const uint64_t step = missing + 1;
    bits_ = step >= kPositions ? 0 : bits_ << step;
    bits_ |= missing >= kPositions ? ~uint64_t{0} : (uint64_t{1} << missing) - 1;
  }
  // Takes the number `behind` positions before the newest (1 … 64) off the list; false when it
  // was not on it (it arrived before, or lies outside the window).
  bool take(uint64_t behind) {
    if (behind == 0 || behind > kPositions) return false;
    const uint64_t bit = uint64_t{1} << (behind - 1);
    const bool was_missing = (bits_ & bit) != 0;
    bits_ &= ~bit;
    return was_missing;
  }
  // Forgets everything (the stream's numbering started over).
  void clear() { bits_ = 0; }

 private:
  uint64_t bits_ = 0;  // bit k: the number k + 1 positions before the newest
};

}  // namespace orvane
