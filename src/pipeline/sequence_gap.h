// Gap counting for the sensor's wrapping counters.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/payloads.h"
#include "support/error.h"
#include "support/missing_window.h"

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

// A heartbeat at most this many frames behind the newest one arrived late (the network
// reordered it; heartbeats come once a frame, so one overtaken by the next is one frame behind).
// Further back, the sensor's frame counter itself went backwards.
inline constexpr uint64_t kLateHeartbeatFrames = 2;

constexpr bool heartbeat_is_late(uint64_t newest_frame, uint64_t frame) {
  return frame < newest_frame && newest_frame - frame <= kLateHeartbeatFrames;
}

// A ramp as the stream delivered it: its count within the frame and its time stamp.
struct RampArrival {
  uint16_t count = 0;
  uint64_t stamp_ns = 0;  // wraps rather than overflows on a nonsense stamp

  static RampArrival of(const protocol::PeaksMessage& m) {
    const protocol::Timestamp ts = m.timestamp();
    return {m.ramp_count(), ts.seconds() * 1'000'000'000ull + ts.nanoseconds()};
  }
};

// Up to this many ramps behind the newest one, a ramp may have been overtaken on the way. The
// sensor sends a ramp every ~17 µs, so 64 ramps are about a millisecond of stream: far more
// than a network overtakes a datagram by, and about 1 % of a frame (5,792 ramps at 10 fps and
// 45°), far fewer than the ramps that lie between the end of a frame and the start of the next.
inline constexpr uint16_t kLateRampWindow = MissingWindow::kPositions;

// A late ramp was sent before the newest one, so its sensor time stamp is earlier. When the
// stream is stamped on arrival instead, it is later by the reordering delay only, which is far
// below this; a sensor that pauses and goes on a little behind where it stopped is far above it.
inline constexpr uint64_t kLateRampSlackNs = 20'000'000;

// How many ramps `ramp` lies behind `newest` when the network delivered it late, after a later
// ramp of the frame of length `peaks_per_frame`; nullopt when it does not (it is the newest ramp
// again, a later one, or the start of a new frame). Needs a usable frame length (2 … 65536);
// without one every fall of the count stays a frame boundary.
//
// A count a little below the newest one, stamped no later than kLateRampSlackNs after it, is
// late. So is a count near the end of the frame after the next frame began (the newest count is
// small, `ramp` lies a few ramps before it across the wrap), but only when its stamp is earlier
// than the newest one's: by count alone that looks like a forward jump of nearly a frame.
// Distances of half a frame or more never count, so that short frames keep their boundaries.
constexpr std::optional<uint16_t> ramp_behind(RampArrival newest, RampArrival ramp,
                                              uint32_t peaks_per_frame) {
  if (peaks_per_frame < 2 || peaks_per_frame > 65536) return std::nullopt;
  if (newest.count >= peaks_per_frame || ramp.count >= peaks_per_frame) return std::nullopt;
  uint32_t behind = 0;
  if (ramp.count < newest.count) {
    if (ramp.stamp_ns > newest.stamp_ns && ramp.stamp_ns - newest.stamp_ns > kLateRampSlackNs) {
      return std::nullopt;
    }
    behind = newest.count - ramp.count;
  } else if (ramp.count > newest.count) {
    if (ramp.stamp_ns >= newest.stamp_ns) return std::nullopt;
    behind = newest.count + peaks_per_frame - ramp.count;
  } else {
    return std::nullopt;
  }
  if (behind > kLateRampWindow || 2 * behind >= peaks_per_frame) return std::nullopt;
  return static_cast<uint16_t>(behind);
}

}  // namespace orvane::pipeline
