// The SDL command (operating state, frame rate, field of view, ramp settings) and the sensor
// enumerations that describe state and settings.
//
// SdlCommand is the 9-byte payload of opcode 6, and the same layout is the SDL readback in
// every heartbeat. It is held as its exact byte image. The validated setters (set_req_state,
// set_frame_rate_fps, set_hfov_deg, ...) convert physical units and leave the command unchanged
// when they fail; the raw setters (set_req_frame_rate, ...) write bytes as given, for readbacks
// and tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/bytes.h"
#include "support/error.h"

namespace orvane::protocol {

enum class SdlState : uint8_t {
  Unknown = 0,
  ErrorFault = 1,
  Boot = 2,
  Initialization = 3,
  Standby = 4,
  WarmUp = 5,
  Idle = 6,
  PointCloud = 7,
  CoolDown = 8,
  DebugCalibration = 9,
  Reserved = 10,
  ReservedV11 = 11,
  ReservedV12 = 12,
  ReservedV13 = 13,
  ReservedV14 = 14,
  FirmwareUpdate = 15,
};
// The state of a wire byte; bytes above 15 are not states.
std::optional<SdlState> sdl_state_from_byte(uint8_t b);
std::string_view sdl_state_name(SdlState s);
// States the host may request: Standby, WarmUp, Idle, PointCloud, CoolDown.
constexpr bool is_host_requestable(SdlState s) {
  return s >= SdlState::Standby && s <= SdlState::CoolDown;
}

enum class SdlRampLength : uint8_t { Unknown = 0, V8_192us = 1, V16_384us = 2 };
// Bytes 3 and above read as Unknown.
SdlRampLength sdl_ramp_length_from_byte(uint8_t b);
std::string_view sdl_ramp_length_name(SdlRampLength r);     // "V8_192us"
std::string_view sdl_ramp_length_display(SdlRampLength r);  // "8.192 μs"

enum class DspFrameStartToggle : uint8_t { CW = 0, CCW = 1 };

enum class SdlMsgStatus : uint8_t {
  UnknownStateInitialStateAfterReset = 0,
  MessageReadyForMCU = 1,
  ValidSDLMessageParsed = 2,
  SDLSuccessfullyApplied = 3,
  BadFOVCenterCombo = 4,
  InvalidParameterSupplied = 5,
  InvalidStateTransitionRequested = 6,
  MissingCalibration = 7,
  UnableToCalibrate = 8,
  OtherSDLParsingError = 14,
  OtherSDLApplicationError = 15,
};
// The status of a wire byte; 9 … 13 and above 15 are not defined.
std::optional<SdlMsgStatus> sdl_msg_status_from_byte(uint8_t b);
std::string_view sdl_msg_status_name(SdlMsgStatus s);

struct SdlCommand {
  static constexpr size_t kSize = 9;
  static constexpr uint8_t kLinescanFrameRate = 170;  // with req_hfov 0: the linescan sentinel
  static constexpr float kLinescanLineRate = 900.0f;  // lines per second, fixed by firmware

  // The default command: state Unknown, 10 fps, 45.0°, centre 0, 6.0 GHz, 16.384 μs, ready.
  std::array<uint8_t, kSize> bytes{0, 20, 0xC2, 0x01, 0, 0, 60, 2, 1};

  // Host-requestable state in 4 … 8, else "req_state {} is not a valid host-requestable state".
  Result<void> set_req_state(SdlState state);
  // 1 … 20 fps, only outside linescan; stores round(2 · fps).
  Result<void> set_frame_rate_fps(float fps);
  // 0 … 120°, without switching between swept and linescan mode; stores round(deg / 0.1).
  Result<void> set_hfov_deg(float deg);
  // −60 … 60°; stores round(deg / 0.1).
  Result<void> set_hfov_center_deg(float deg);
  // 0.5 … 10 GHz; stores round(ghz / 0.1).
  Result<void> set_ramp_bandwidth_ghz(float ghz);

  // Sets all six requested fields at once after checking them in order; on the first failure
  // returns its error and changes nothing. An HFOV that rounds to 0 makes a linescan command
  // (the frame rate is then ignored).
  Result<void> configure(SdlState state, SdlRampLength ramp_length, float frame_rate_fps,
                         float hfov_deg, float hfov_center_deg, float ramp_bandwidth_ghz);
  // The default command configured for linescan (HFOV 0, line rate fixed by the firmware).
  static Result<SdlCommand> linescan(SdlState state, SdlRampLength ramp_length,
                                     float hfov_center_deg, float ramp_bandwidth_ghz);

  // The state byte, or 255 when it is above 15.
  uint8_t req_state() const { return bytes[0] > 15 ? 255 : bytes[0]; }
  // The state, Unknown for a byte above 15.
  SdlState state() const { return sdl_state_from_byte(bytes[0]).value_or(SdlState::Unknown); }
  bool is_linescan() const { return req_hfov() == 0 && req_frame_rate() == kLinescanFrameRate; }
  // Frames per second (byte ÷ 2), or the 900 lines per second of linescan.
  float frame_rate_fps() const;
  float hfov_deg() const { return static_cast<float>(req_hfov()) * 0.1f; }
  float hfov_center_deg() const { return static_cast<float>(req_hfov_center()) * 0.1f; }
  float ramp_bandwidth_ghz() const { return static_cast<float>(req_ramp_bandwidth()) * 0.1f; }
  SdlRampLength ramp_length() const { return sdl_ramp_length_from_byte(req_ramp_length()); }
  std::optional<SdlMsgStatus> status() const { return sdl_msg_status_from_byte(msg_status()); }

  // Raw fields, as on the wire.
  uint8_t req_state_byte() const { return bytes[0]; }
  void set_req_state_byte(uint8_t v) { bytes[0] = v; }
  ORVANE_LE_FIELD(uint8_t, req_frame_rate, 1)
  ORVANE_LE_FIELD(uint16_t, req_hfov, 2)
  ORVANE_LE_FIELD(int16_t, req_hfov_center, 4)
  ORVANE_LE_FIELD(uint8_t, req_ramp_bandwidth, 6)
  ORVANE_LE_FIELD(uint8_t, req_ramp_length, 7)
  ORVANE_LE_FIELD(uint8_t, msg_status, 8)

  // "SdlCommand { req_state: PointCloud, req_frame_rate: 10 fps, ... }".
  std::string to_string() const;

  friend bool operator==(const SdlCommand&, const SdlCommand&) = default;
};

// Degrees and GHz ÷ 0.1, fps × 2, rounded half away from zero and clamped to the field's range
// (NaN becomes 0). Exposed for the readers of physical values.
uint8_t round_to_u8(float v);
uint16_t round_to_u16(float v);
int16_t round_to_i16(float v);

// Shortest decimal text that reads back to the same single-precision value, never with an
// exponent ("10", "12.5", "0.1").
std::string format_shortest(float v);

}  // namespace orvane::protocol

template <>
struct fmt::formatter<orvane::protocol::SdlCommand> : fmt::formatter<std::string_view> {
  auto format(const orvane::protocol::SdlCommand& c, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.to_string(), ctx);
  }
};
