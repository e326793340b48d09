/*
 * Maps an SDL command and the current state to one status byte through a chain of early returns,
 * so a command with several faults reports the first one met. Neither function keeps state or
 * changes the command.
 */
#include "sim/firmware.h"

#include <algorithm>

namespace orvane::sim {

using protocol::SdlState;

namespace {
constexpr uint8_t kParsed = 2;
constexpr uint8_t kBadFovCenter = 4;
constexpr uint8_t kInvalidParameter = 5;
constexpr uint8_t kInvalidTransition = 6;
constexpr uint8_t kParseError = 14;
}  // namespace

bool transition_allowed(SdlState from, SdlState to) {
  switch (from) {
    case SdlState::Standby:
    case SdlState::WarmUp:
      return to == SdlState::Standby || to == SdlState::WarmUp || to == SdlState::Idle;
    case SdlState::Idle:
      return protocol::is_host_requestable(to);
    case SdlState::PointCloud:
      return to == SdlState::Idle || to == SdlState::PointCloud || to == SdlState::CoolDown;
    case SdlState::CoolDown:
      return to == SdlState::Standby || to == SdlState::Idle || to == SdlState::CoolDown;
    // A state without a case above refuses every target, even itself.
    default:
      return false;
  }
}

uint8_t firmware_sdl_status(const protocol::SdlCommand& c, SdlState current) {
  if (c.msg_status() != 1 || c.req_state_byte() > 15) return kParseError;
  const SdlState target = c.state();
  if (!protocol::is_host_requestable(target) || !transition_allowed(current, target)) {
    return kInvalidTransition;
  }
  if (c.req_ramp_length() != static_cast<uint8_t>(protocol::SdlRampLength::V16_384us)) {
    return kInvalidParameter;
  }
  const bool hfov_zero = c.req_hfov() == 0;
  const bool sentinel = c.req_frame_rate() == protocol::SdlCommand::kLinescanFrameRate;
  // The centre is judged before the sentinel: with HFOV 0 a non-zero centre gives 5 whatever the
  // frame rate, with a sweep it gives 4.
  if (c.req_hfov_center() != 0) return hfov_zero ? kInvalidParameter : kBadFovCenter;
  if (hfov_zero != sentinel) return kInvalidParameter;
  if (!hfov_zero) {
    const int r = c.req_frame_rate();
    if (r < 2 || r > 40) return kInvalidParameter;
    // Integer division rounds the cap down to whole degrees: raw rate 22 gives 1084 / 9 = 120,
    // rate 40 gives 904 / 9 = 100. HFOV counts tenths of a degree, so at rate 40 a value of 1000
    // passes and 1001 fails.
    const int cap_deg = std::min(120, (1304 - 10 * r) / 9);
    if (c.req_hfov() > cap_deg * 10) return kBadFovCenter;
  }
  if (c.req_ramp_bandwidth() < 5 || c.req_ramp_bandwidth() > 100) return kInvalidParameter;
  return kParsed;
}

}  // namespace orvane::sim
