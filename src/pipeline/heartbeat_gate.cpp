/*
 * Tests each heartbeat against the newest accepted one, then against the one the previous call
 * held; both persist between calls, so order matters.
 */
#include "pipeline/heartbeat_gate.h"

#include "pipeline/sequence_gap.h"
#include "protocol/sdl.h"

namespace orvane::pipeline {

bool HeartbeatGate::follows(const Heartbeat& newest, const Heartbeat& next) {
  if (next.state != newest.state && !protocol::sdl_state_from_byte(next.state)) return false;
  // Arrival times from two clocks readings may step back a little; that counts as no time.
  const auto elapsed = next.arrival > newest.arrival ? next.arrival - newest.arrival
                                                     : std::chrono::system_clock::duration{};
  // Splitting on order keeps both unsigned subtractions from wrapping.
  if (next.frame <= newest.frame) {
    return newest.frame - next.frame <= kLateHeartbeatFrames && elapsed < kLateDelay;
  }
  // Whole periods only: 5.9 ms gives 5 + 16, so 21 frames ahead passes and 22 does not.
  const uint64_t possible =
      static_cast<uint64_t>(elapsed / kMinFramePeriod) + kFrameSlack;  // elapsed is not negative
  return next.frame - newest.frame <= possible;
}

HeartbeatGate::Verdict HeartbeatGate::decide(const Heartbeat& hb) {
  std::optional<Heartbeat> held = std::exchange(held_, std::nullopt);
  if (!reference_ || follows(*reference_, hb)) {
    // A late heartbeat is accepted without moving the reference back.
    if (!reference_ || hb.frame > reference_->frame) reference_ = hb;
    return Verdict::kAccept;
  }
  // follows() also passes an equal frame, so the strict comparison stops a duplicate of the held
  // heartbeat from confirming it.
  if (held && hb.frame > held->frame && hb.state == held->state && follows(*held, hb)) {
    const bool back = hb.frame < reference_->frame;
    reference_ = hb;
    return back ? Verdict::kRestart : Verdict::kJump;
  }
  held_ = hb;
  return Verdict::kHold;
}

}  // namespace orvane::pipeline
