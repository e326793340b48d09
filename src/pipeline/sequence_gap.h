// Gap counting for the sensor's wrapping counters.
#pragma once

#include <cstdint>
#include <optional>

#include "support/error.h"

namespace orvane::pipeline {

// A 16-bit sequence number against the previous one: nullopt for a duplicate (equal), else the
// number of values lost in between, (current − previous − 1) mod 65536.
constexpr std::optional<uint16_t> sequence_gap(uint16_t previous, uint16_t current) {
  if (current == previous) return std::nullopt;
  return static_cast<uint16_t>(current - previous - 1);
}

// The same for a counter that wraps after `max` (0 … max): nullopt for a duplicate; current >
// previous gives current − previous − 1; current < previous (wrapped) gives current + max −
// previous. Fails when either value exceeds max.
inline Result<std::optional<uint16_t>> count_drops_with_max(uint16_t previous, uint16_t current,
                                                            uint16_t max) {
  if (max < previous) return fail("previous value {} exceeds max {}", previous, max);
  if (current > max) return fail("current value {} exceeds max {}", current, max);
  if (current == previous) return std::optional<uint16_t>{};
  if (current > previous) return std::optional<uint16_t>(current - previous - 1);
  return std::optional<uint16_t>(current + max - previous);
}

}  // namespace orvane::pipeline
