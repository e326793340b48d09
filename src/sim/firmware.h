// How the sensor's firmware judges an SDL command: the status it reports for the command
// (ValidSDLMessageParsed when it will apply it) and the state transitions it allows.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/sdl.h"

namespace orvane::sim {

// The SdlMsgStatus byte the firmware reports on receiving `command` while its state (or the
// state it is about to apply) is `current`. In order: a message status other than
// MessageReadyForMCU or a state byte above 15 → OtherSDLParsingError (14); a state that is not
// host-requestable or a transition the table below forbids → InvalidStateTransitionRequested
// (6); ramp length other than 16.384 µs, a frame rate outside 1 … 20 fps, HFOV and the linescan
// sentinel disagreeing, linescan beam steering, or a bandwidth outside 0.5 … 10 GHz →
// InvalidParameterSupplied (5); a non-zero HFOV centre on a sweep, or an HFOV above the cap of
// its frame rate (min(120, (1304 − 10 · raw rate) / 9) degrees) → BadFOVCenterCombo (4);
// otherwise ValidSDLMessageParsed (2).
uint8_t firmware_sdl_status(const protocol::SdlCommand& command, protocol::SdlState current);

// Transitions the firmware performs (the target may equal the current state, which re-applies
// settings):
//   Standby    → Standby, WarmUp, Idle
//   WarmUp     → Standby, WarmUp, Idle
//   Idle       → Standby, WarmUp, Idle, PointCloud, CoolDown
//   PointCloud → Idle, PointCloud, CoolDown
//   CoolDown   → Standby, Idle, CoolDown
// Nothing leaves any other state by command.
bool transition_allowed(protocol::SdlState from, protocol::SdlState to);

}  // namespace orvane::sim
