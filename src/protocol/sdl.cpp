/*
 * Converts SDL commands between physical units and their 9-byte wire image, and maps the
 * enumeration bytes to names and back. A numeric setter checks its range, scales the value to wire
 * steps, rounds it through round_clamped and stores the raw field; the getters scale it back. The
 * single-field setters and configure() share the range constants and error builders, so both
 * report the same limits in the same words. Linescan is encoded by two fields together, HFOV 0 and
 * frame-rate byte 170, so the setters for those fields refuse a change that would split the pair,
 * while configure() writes both.
 */
#include "protocol/sdl.h"

#include <cmath>
#include <limits>

namespace orvane::protocol {
namespace {

// Indexed by the state's byte, so the order must follow the SdlState values.
constexpr std::string_view kStateNames[16] = {
    "Unknown",     "ErrorFault",  "Boot",        "Initialization",   "Standby",  "WarmUp",
    "Idle",        "PointCloud",  "CoolDown",    "DebugCalibration", "Reserved", "ReservedV11",
    "ReservedV12", "ReservedV13", "ReservedV14", "FirmwareUpdate"};

constexpr float kMinFps = 1.0f, kMaxFps = 20.0f;
constexpr float kMinHfov = 0.0f, kMaxHfov = 120.0f;
constexpr float kMaxCenter = 60.0f;
constexpr float kMinBandwidth = 0.5f, kMaxBandwidth = 10.0f;

template <typename T>
T round_clamped(float v) {
  // NaN compares false with both limits below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  float r = std::round(v);
  // The limits are tested before the cast because converting an out-of-range float to an integer
  // is undefined. For uint8_t, 300 gives 255 and -3 gives 0.
  if (r <= static_cast<float>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (r >= static_cast<float>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

Error hfov_range_error(float deg) {
  return Error::format("hfov {} deg out of valid range [{}, {}]", format_shortest(deg),
                       format_shortest(kMinHfov), format_shortest(kMaxHfov));
}
Error center_range_error(float deg) {
  return Error::format("hfov_center {} deg out of valid range [{}, {}]", format_shortest(deg),
                       format_shortest(-kMaxCenter), format_shortest(kMaxCenter));
}
Error bandwidth_range_error(float ghz) {
  return Error::format("ramp_bandwidth {} GHz out of valid range [{}, {}]", format_shortest(ghz),
                       format_shortest(kMinBandwidth), format_shortest(kMaxBandwidth));
}
Error frame_rate_range_error(float fps) {
  return Error::format("frame_rate {} fps out of valid range [{}, {}]", format_shortest(fps),
                       format_shortest(kMinFps), format_shortest(kMaxFps));
}
Error state_error(SdlState s) {
  return Error::format("req_state {} is not a valid host-requestable state", sdl_state_name(s));
}

// The comparisons are written so that NaN fails them.
bool in_range(float v, float lo, float hi) { return v >= lo && v <= hi; }

}  // namespace

std::optional<SdlState> sdl_state_from_byte(uint8_t b) {
  // Without this check the cast would make an SdlState that has no enumerator.
  if (b > 15) return std::nullopt;
  return static_cast<SdlState>(b);
}

std::string_view sdl_state_name(SdlState s) {
  auto i = static_cast<uint8_t>(s);
  // An SdlState can hold any byte through a cast, so the index is checked before the table is
  // read.
  return i < 16 ? kStateNames[i] : "Unknown";
}

SdlRampLength sdl_ramp_length_from_byte(uint8_t b) {
  return b <= 2 ? static_cast<SdlRampLength>(b) : SdlRampLength::Unknown;
}

std::string_view sdl_ramp_length_name(SdlRampLength r) {
  switch (r) {
    case SdlRampLength::V8_192us:
      return "V8_192us";
    case SdlRampLength::V16_384us:
      return "V16_384us";
    default:
      return "Unknown";
  }
}

std::string_view sdl_ramp_length_display(SdlRampLength r) {
  switch (r) {
    case SdlRampLength::V8_192us:
      return "8.192 μs";
    case SdlRampLength::V16_384us:
      return "16.384 μs";
    default:
      return "Unknown";
  }
}

std::optional<SdlMsgStatus> sdl_msg_status_from_byte(uint8_t b) {
  // An undefined byte such as 9 gives no value, which lets configure() report its number instead
  // of a name.
  if (b <= 8 || b == 14 || b == 15) return static_cast<SdlMsgStatus>(b);
  return std::nullopt;
}

std::string_view sdl_msg_status_name(SdlMsgStatus s) {
  switch (s) {
    case SdlMsgStatus::UnknownStateInitialStateAfterReset:
      return "UnknownStateInitialStateAfterReset";
    case SdlMsgStatus::MessageReadyForMCU:
      return "MessageReadyForMCU";
    case SdlMsgStatus::ValidSDLMessageParsed:
      return "ValidSDLMessageParsed";
    case SdlMsgStatus::SDLSuccessfullyApplied:
      return "SDLSuccessfullyApplied";
    case SdlMsgStatus::BadFOVCenterCombo:
      return "BadFOVCenterCombo";
    case SdlMsgStatus::InvalidParameterSupplied:
      return "InvalidParameterSupplied";
    case SdlMsgStatus::InvalidStateTransitionRequested:
      return "InvalidStateTransitionRequested";
    case SdlMsgStatus::MissingCalibration:
      return "MissingCalibration";
    case SdlMsgStatus::UnableToCalibrate:
      return "UnableToCalibrate";
    case SdlMsgStatus::OtherSDLParsingError:
      return "OtherSDLParsingError";
    case SdlMsgStatus::OtherSDLApplicationError:
      return "OtherSDLApplicationError";
  }
  // Reached by a value cast from an undefined byte; the switch has no default and returns for each
  // enumerator.
  return "UnknownStateInitialStateAfterReset";
}

uint8_t round_to_u8(float v) { return round_clamped<uint8_t>(v); }
uint16_t round_to_u16(float v) { return round_clamped<uint16_t>(v); }
int16_t round_to_i16(float v) { return round_clamped<int16_t>(v); }

std::string format_shortest(float v) {
  // fmt's default float form is the shortest round-trip text; it switches to an exponent only
  // far outside the magnitudes of these fields, which the fixed form then prints in full.
  std::string s = fmt::format("{}", v);
  // Infinity and NaN have no fixed-point digits and keep fmt's text.
  if (s.find_first_of("eE") != std::string::npos && std::isfinite(v)) {
    // The fixed form has six decimals. The decimal point stops the zero-stripping loop, so zeros
    // of the whole part stay; a point left at the end is then dropped.
    s = fmt::format("{:f}", v);
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

Result<void> SdlCommand::set_req_state(SdlState state) {
  if (!is_host_requestable(state)) return fail(state_error(state));
  bytes[0] = static_cast<uint8_t>(state);
  return {};
}

Result<void> SdlCommand::set_frame_rate_fps(float fps) {
  // Byte 170 is half of the linescan sentinel; overwriting it would leave HFOV 0 with an ordinary
  // rate, which is_linescan() no longer recognises.
  if (is_linescan()) {
    return fail(
        "set_frame_rate_fps({}) is invalid in linescan mode (HFOV = 0°): the line rate is "
        "firmware-fixed at {} fps — use configure() to leave linescan",
        format_shortest(fps), format_shortest(kLinescanLineRate));
  }
  if (!in_range(fps, kMinFps, kMaxFps)) return fail(frame_rate_range_error(fps));
  // The wire step is half a frame per second: 12.5 fps stores 25, and 12.3 fps also stores 25 and
  // reads back as 12.5. The limit of 20 fps stores 40, so this setter cannot produce the sentinel
  // 170.
  set_req_frame_rate(round_to_u8(fps * 2.0f));
  return {};
}

Result<void> SdlCommand::set_hfov_deg(float deg) {
  if (!in_range(deg, kMinHfov, kMaxHfov)) return fail(hfov_range_error(deg));
  // 45° stores 450 (0x01C2, the default's bytes C2 01). The mode check uses the rounded value, so
  // 0.04° counts as 0.
  uint16_t raw = round_to_u16(deg / 0.1f);
  bool linescan = is_linescan();
  // Refuses 0 on a swept command and non-zero on a linescan one. Setting 0 again while in linescan
  // passes.
  if ((raw == 0) != linescan) {
    return fail(
        "set_hfov_deg({}) would {} linescan mode (HFOV = 0°); HFOV and the frame-rate sentinel "
        "must change together — use configure() to switch modes",
        format_shortest(deg), linescan ? "leave" : "enter");
  }
  set_req_hfov(raw);
  return {};
}

Result<void> SdlCommand::set_hfov_center_deg(float deg) {
  if (!in_range(deg, -kMaxCenter, kMaxCenter)) return fail(center_range_error(deg));
  // Steps are tenths of a degree with a sign: -30.5° stores -305.
  set_req_hfov_center(round_to_i16(deg / 0.1f));
  return {};
}

Result<void> SdlCommand::set_ramp_bandwidth_ghz(float ghz) {
  if (!in_range(ghz, kMinBandwidth, kMaxBandwidth)) {
    return fail(bandwidth_range_error(ghz));
  }
  set_req_ramp_bandwidth(round_to_u8(ghz / 0.1f));
  return {};
}

Result<void> SdlCommand::configure(SdlState state, SdlRampLength ramp_length, float frame_rate_fps,
                                   float hfov_deg, float hfov_center_deg,
                                   float ramp_bandwidth_ghz) {
  // Each check comes before the first write, which is what keeps the command unchanged on failure.
  if (!in_range(hfov_deg, kMinHfov, kMaxHfov)) return fail(hfov_range_error(hfov_deg));
  if (!in_range(hfov_center_deg, -kMaxCenter, kMaxCenter)) {
    return fail(center_range_error(hfov_center_deg));
  }
  if (!in_range(ramp_bandwidth_ghz, kMinBandwidth, kMaxBandwidth)) {
    return fail(bandwidth_range_error(ramp_bandwidth_ghz));
  }
  if (ramp_length != SdlRampLength::V8_192us && ramp_length != SdlRampLength::V16_384us) {
    return fail("ramp_length {} is not valid, must be V8_192us or V16_384us",
                sdl_ramp_length_name(ramp_length));
  }
  // The status is not a parameter but the byte already in the command. The default holds 1 and
  // passes; a command copied from a readback with status 3 is refused until set_msg_status(1).
  if (msg_status() != static_cast<uint8_t>(SdlMsgStatus::MessageReadyForMCU)) {
    if (auto s = status()) {
      return fail("msg_status {} is not a valid host-writable value, must be MessageReadyForMCU",
                  sdl_msg_status_name(*s));
    }
    return fail("msg_status {} is not a recognized value", msg_status());
  }
  if (!is_host_requestable(state)) return fail(state_error(state));
  uint16_t hfov = round_to_u16(hfov_deg / 0.1f);
  uint8_t rate = kLinescanFrameRate;
  // The frame rate is checked only for a swept command. An HFOV that rounds to 0 keeps the
  // sentinel rate, so even a NaN frame rate is accepted there.
  if (hfov != 0) {
    if (!in_range(frame_rate_fps, kMinFps, kMaxFps)) {
      return fail(frame_rate_range_error(frame_rate_fps));
    }
    rate = round_to_u8(frame_rate_fps * 2.0f);
  }
  // Nothing from here on can fail, so the fields change together.
  bytes[0] = static_cast<uint8_t>(state);
  set_req_frame_rate(rate);
  set_req_hfov(hfov);
  set_req_hfov_center(round_to_i16(hfov_center_deg / 0.1f));
  set_req_ramp_bandwidth(round_to_u8(ramp_bandwidth_ghz / 0.1f));
  set_req_ramp_length(static_cast<uint8_t>(ramp_length));
  return {};
}

Result<SdlCommand> SdlCommand::linescan(SdlState state, SdlRampLength ramp_length,
                                        float hfov_center_deg, float ramp_bandwidth_ghz) {
  SdlCommand c;
  // HFOV 0 makes configure() ignore the 1.0 fps passed here. The fresh command's status byte is 1,
  // so the status check passes.
  if (auto r = c.configure(state, ramp_length, 1.0f, 0.0f, hfov_center_deg, ramp_bandwidth_ghz);
      !r) {
    return fail(std::move(r.error()));
  }
  return c;
}

float SdlCommand::frame_rate_fps() const {
  // Halving the sentinel byte would report 85 fps, so linescan is answered first.
  if (is_linescan()) return kLinescanLineRate;
  return static_cast<float>(req_frame_rate()) / 2.0f;
}

std::string SdlCommand::to_string() const {
  // An undefined status byte prints under the same name as status 0; use msg_status() to tell them
  // apart.
  auto status_name =
      sdl_msg_status_name(status().value_or(SdlMsgStatus::UnknownStateInitialStateAfterReset));
  return fmt::format(
      "SdlCommand {{ req_state: {}, req_frame_rate: {} fps, req_hfov: {} deg, req_hfov_center: {} "
      "deg, req_ramp_bandwidth: {} GHz, req_ramp_length: {}, msg_status: {} }}",
      sdl_state_name(state()), format_shortest(frame_rate_fps()), format_shortest(hfov_deg()),
      format_shortest(hfov_center_deg()), format_shortest(ramp_bandwidth_ghz()),
      sdl_ramp_length_display(ramp_length()), status_name);
}

}  // namespace orvane::protocol
