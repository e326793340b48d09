/*
 * Copies heartbeat fields into a raw snapshot in wire units, then decodes that snapshot into
 * physical units on demand. Data runs from update_from_heartbeat() through SensorStateRawV1 to
 * SensorState::from_raw(), which decodes the SDL part first because the expected peak count is
 * worked out from the decoded frame rate and HFOV. The way back is to_sdl_command(), which
 * rebuilds a command from decoded values. Linescan cuts across all of this: it is recognised by a
 * zero HFOV together with a special rate, and the decoder, the command builder and the peak count
 * must agree on that test.
 */
#include "sensor/sensor_state.h"

#include <cmath>
#include <limits>

#include "support/logging.h"

namespace orvane::sensor {
namespace {

constinit log::Logger kLog("orvane_types::sensor_state::sensor_state");

// Decoding assigns this very constant, which is why the exact float comparisons against it further
// down are reliable.
constexpr float kLinescanLineRate = SdlCommand::kLinescanLineRate;

// Wire codes and SdlStatus values are separate numberings that agree just for 3 to 8. For example,
// wire 1 becomes MessageReadyForMcu (18) and wire 14 becomes ParseError (9).
SdlStatus status_from_msg_status(uint8_t b) {
  switch (b) {
    case 1:
      return SdlStatus::MessageReadyForMcu;
    case 2:
      return SdlStatus::ValidMessageParsed;
    case 3:
      return SdlStatus::Applied;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:  // BadFovCenterCombo … UnableToCalibrate
      // The cast is valid because enumerators 4 to 8 have the same numbers as the wire codes;
      // renumbering SdlStatus would silently break it.
      return static_cast<SdlStatus>(b);
    case 14:
      return SdlStatus::ParseError;
    case 15:
      return SdlStatus::ApplicationError;
    // Covers 0, 9 to 13 and anything above 15. Wire 9 therefore reads as Unknown, although 9 is
    // ParseError in the enumeration.
    default:
      return SdlStatus::Unknown;
  }
}

std::string version_string(uint8_t major, uint8_t minor, uint8_t patch) {
  return fmt::format("v{}.{}.{}", major, minor, patch);
}

}  // namespace

ProductId ProductId::from_byte(uint8_t b) {
  bool known = (b >= 1 && b <= 4) || (b >= 250 && b <= 254);
  return ProductId{known ? b : uint8_t{0}};
}

// The width of three is a minimum, so serial 5 gives "005" and serial 12345 is printed in full.
// Simulator names leave the serial out, so two simulators of one kind share the same string.
std::string ProductId::device_id_string(uint8_t id, uint32_t serial_number) {
  switch (id) {
    case 1:
      return fmt::format("WXO-{:03}", serial_number);
    case 2:
      return fmt::format("TWK-{:03}", serial_number);
    case 3:
      return fmt::format("HVX-BT-{:03}", serial_number);
    case 4:
      return fmt::format("HVX-30-{:03}", serial_number);
    case 250:
      return "SIM-VIVADO";
    case 251:
      return "SIM-VERILATOR";
    case 252:
      return "SIM-XCELIUM";
    case 253:
      return "SIM-ISAAC";
    case 254:
      return "SIM-SW";
    default:
      return "Unknown";
  }
}

SdlStateRawV1 SdlStateRawV1::from_readback(const SdlCommand& readback) {
  SdlStateRawV1 s;
  s.bytes[0] = readback.msg_status();
  // The command bytes land one place later because the status takes byte 0: command byte 0, the
  // state, becomes bytes[1], and the HFOV in command bytes 2 and 3 becomes bytes[3] and bytes[4].
  std::copy_n(readback.bytes.begin(), 8, s.bytes.begin() + 1);
  return s;
}

std::string SdlStateRawV1::to_string() const { return SdlDeviceState::from_raw(*this).to_string(); }

// Values are stored unscaled, so snapshots compare exactly and all scaling stays in
// SensorState::from_raw(). A field added to the struct has to be assigned here too, or a reused
// snapshot would keep its old value.
void SensorStateRawV1::update_from_heartbeat(const protocol::HeartbeatMessage& hb,
                                             uint64_t counter) {
  sdl = SdlStateRawV1::from_readback(hb.sdl_readback());
  error_word = hb.error_word();
  hardware_health = hb.hardware_health();
  power_health = hb.power_health();
  // from_raw() picks these temperatures out by index, so a changed order here would swap boards
  // without any error.
  board_temps = {hb.velda_board_temp(), hb.norix_board_temp(), hb.pic_temp(), hb.soa_temp()};
  adc_temp = hb.adc_temp();
  max_switch_resistance = hb.max_switch_resistance();
  min_switch_resistance = hb.min_switch_resistance();
  lo_power_mon = hb.lo_power_mon();
  fpga_temp_code = hb.fpga_temp();
  total_frame_count = hb.total_frame_count();
  total_ramp_count = hb.total_ramp_count();
  total_drops_count = hb.total_drops_count();
  any_drops_sticky = hb.any_drops_sticky();
  mcu_cycles_counter = hb.mcu_cycles_counter();
  serial_number = hb.serial_number();
  product_id = hb.product_id();
  fpga_version = hb.fpga_version();
  mcu_version = hb.mcu_version();
  encoder_azimuth_offset = hb.encoder_azimuth_offset();
  doppler_calibration_mirror_bias = hb.doppler_calibration_mirror_bias();
  doppler_calibration_mirror_offset = hb.doppler_calibration_mirror_offset();
  chirp_bandwidth_mhz = hb.chirp_bandwidth();
  datum_delta_mm = {hb.datum_delta_x(), hb.datum_delta_y(), hb.datum_delta_z()};
  // The array sizes in the snapshot set how many coefficients are requested from the heartbeat: 6
  // here, then 4 and 7 below.
  for (size_t i = 0; i < encoder_eccentricity_coeffs.size(); ++i) {
    encoder_eccentricity_coeffs[i] = hb.encoder_eccentricity_coeff(i);
  }
  for (size_t i = 0; i < reflectance_poly_coeffs.size(); ++i) {
    reflectance_poly_coeffs[i] = hb.reflectance_poly_coeff(i);
  }
  for (size_t i = 0; i < reflectance_channel_scales.size(); ++i) {
    reflectance_channel_scales[i] = hb.reflectance_channel_scale(i);
  }
  dsp_timestamp = hb.timestamp();
  frame_start_toggle = hb.frame_start_toggle();
  heartbeat_frame_counter = counter;
}

bool SensorStateRawV1::matches_command(const SdlCommand& command) const {
  // Starting at offset 1 skips the status byte, so a match says that the sensor echoes the
  // requested settings, not that it has applied them.
  return std::equal(command.bytes.begin(), command.bytes.begin() + 8, sdl.bytes.begin() + 1);
}

std::string DeviceInfo::fpga_version_string() const {
  return version_string(fpga_version_major, fpga_version_minor, fpga_version_patch);
}

std::string DeviceInfo::mcu_version_string() const {
  return version_string(mcu_version_major, mcu_version_minor, mcu_version_patch);
}

SdlDeviceState SdlDeviceState::from_raw(const SdlStateRawV1& s) {
  SdlDeviceState d;
  if (auto state = protocol::sdl_state_from_byte(s.req_state())) {
    d.state = *state;
  } else {
    kLog.error("Failed to parse SdlState from raw value: {}", s.req_state());
  }
  d.sdl_status = status_from_msg_status(s.msg_status());
  // Both conditions are needed: the linescan rate byte with a nonzero HFOV is decoded as an
  // ordinary rate. Ordinary rates count half frames per second, so a raw 20 means 10 fps.
  d.frame_rate = (s.req_frame_rate() == SdlCommand::kLinescanFrameRate && s.req_hfov() == 0)
                     ? kLinescanLineRate
                     : static_cast<float>(s.req_frame_rate()) * 0.5f;
  // Angles and bandwidth travel in tenths: a raw HFOV of 1200 is 120 degrees. The centre is
  // signed, so -155 gives -15.5 degrees.
  d.hfov = static_cast<float>(s.req_hfov()) * 0.1f;
  d.hfov_center = static_cast<float>(s.req_hfov_center()) * 0.1f;
  d.ramp_bandwidth = static_cast<float>(s.req_ramp_bandwidth()) * 0.1f;
  // This check just logs; decoding goes on with the same byte below, so a bad ramp length does not
  // stop the rest of the state from being reported.
  if (s.req_ramp_length() > 2) {
    kLog.error("Failed to parse SdlRampLength from raw value: {}", s.req_ramp_length());
  }
  d.ramp_length = protocol::sdl_ramp_length_from_byte(s.req_ramp_length());
  return d;
}

Result<SdlCommand> SdlDeviceState::to_sdl_command() const {
  // A raw HFOV of 0 decodes to exactly 0.0f, so the equality test is exact. A readback with HFOV 0
  // at 10 fps, for instance, is refused before configure() sees it.
  if (hfov == 0.0f && frame_rate != kLinescanLineRate) {
    return fail(
        "half-formed SDL readback: HFOV 0° without the linescan line rate ({} fps) is not a "
        "valid command",
        protocol::format_shortest(kLinescanLineRate));
  }
  SdlCommand c;
  // configure() takes the decoded physical units, not raw bytes. The sdl_status is left out
  // because it is the sensor's answer, not part of a request.
  if (auto r = c.configure(state, ramp_length, frame_rate, hfov, hfov_center, ramp_bandwidth); !r) {
    return fail(std::move(r.error()));
  }
  return c;
}

std::string SdlDeviceState::to_string() const {
  using protocol::format_shortest;
  return fmt::format(
      "SdlDeviceState {{ state: {}, frame_rate: {} fps, hfov: {} deg, hfov_center: {} deg, "
      "ramp_bandwidth: {} GHz, ramp_length: {}, sdl_status: {} }}",
      protocol::sdl_state_name(state), format_shortest(frame_rate), format_shortest(hfov),
      format_shortest(hfov_center), format_shortest(ramp_bandwidth),
      protocol::sdl_ramp_length_name(ramp_length), sdl_status_name(sdl_status));
}

uint32_t peaks_per_frame(uint8_t raw_frame_rate, float frame_rate_fps, float hfov_deg) {
  // Tested before the raw rate is used, since in linescan that byte does not stand for a frame
  // period.
  if (hfov_deg == 0.0f && frame_rate_fps == kLinescanLineRate) return 64;
  // The mirror sweeps 30,500 encoder samples per second; a frame spends 5 ms turning around,
  // and the rest of its period holds whole groups of 32 ramps of 524.288 µs.
  float f = static_cast<float>(raw_frame_rate) * 0.5f;
  // Returning here keeps a zero rate out of the division below.
  if (f <= 0.0f) return 0;
  // Rounding makes a frame a whole number of encoder samples, so the period can differ slightly
  // from 1/f: 7 fps gives 4357.14, rounded to 4357 samples.
  float n = std::round(30500.0f / f);
  float period = 1.0f / (30500.0f / n);
  float usable = period - 0.005f;
  if (usable <= 0.0f) return 0;
  // A partly filled group is dropped. At 10 fps the period is 100 ms, of which 95 ms is usable;
  // that holds 181.2 groups, so the result is 181 * 32 = 5792.
  return static_cast<uint32_t>(std::trunc(usable / 0.000524288f)) * 32;
}

SensorState SensorState::from_raw(const SensorStateRawV1& raw) {
  SensorState s;
  s.sdl = SdlDeviceState::from_raw(raw.sdl);

  s.device.serial_number = raw.serial_number;
  s.device.product_id = ProductId::from_byte(raw.product_id);
  s.device.fpga_version_major = raw.fpga_version[0];
  s.device.fpga_version_minor = raw.fpga_version[1];
  s.device.fpga_version_patch = raw.fpga_version[2];
  s.device.mcu_version_major = raw.mcu_version[0];
  s.device.mcu_version_minor = raw.mcu_version[1];
  s.device.mcu_version_patch = raw.mcu_version[2];

  // A raw 400 is 25 °C; the signed input keeps readings below zero, so -80 is -5 °C.
  auto celsius = [](int16_t sixteenths) { return static_cast<float>(sixteenths) * 0.0625f; };
  s.health.error_word = raw.error_word;
  s.health.hardware_health = raw.hardware_health;
  s.health.power_health = raw.power_health;
  s.health.velda_board_temp_c = celsius(raw.board_temps[0]);
  s.health.norix_board_temp_c = celsius(raw.board_temps[1]);
  s.health.pic_temp_c = celsius(raw.board_temps[2]);
  s.health.soa_temp_c = celsius(raw.board_temps[3]);
  s.health.adc_temp_c = celsius(raw.adc_temp);
  // The code is scaled to kelvin first and then shifted to Celsius: 38700 gives 297.99 K, or 24.84
  // °C. A snapshot without a heartbeat has code 0 and so shows -273.15.
  s.health.fpga_temp_c = static_cast<float>(raw.fpga_temp_code) * 0.0077f - 273.15f;
  s.health.max_switch_resistance = raw.max_switch_resistance;
  s.health.min_switch_resistance = raw.min_switch_resistance;
  s.health.lo_power_mon = raw.lo_power_mon;

  s.counters.total_frame_count = raw.total_frame_count;
  s.counters.total_ramp_count = raw.total_ramp_count;
  s.counters.total_drops_count = raw.total_drops_count;
  s.counters.mcu_cycles_counter = raw.mcu_cycles_counter;
  s.counters.any_drops_sticky = raw.any_drops_sticky != 0;

  CalibrationState& c = s.calibration;
  c.encoder_azimuth_offset = raw.encoder_azimuth_offset;
  c.doppler_calibration_mirror_bias =
      static_cast<float>(raw.doppler_calibration_mirror_bias) * 0.000001f;
  c.doppler_calibration_mirror_offset =
      static_cast<float>(raw.doppler_calibration_mirror_offset) * 0.000001f;
  c.chirp_bandwidth_hz = static_cast<float>(raw.chirp_bandwidth_mhz) * 1'000'000.0f;
  // The signed byte limits each delta to -0.128 … 0.127 m.
  c.datum_delta_x_m = static_cast<float>(raw.datum_delta_mm[0]) * 0.001f;
  c.datum_delta_y_m = static_cast<float>(raw.datum_delta_mm[1]) * 0.001f;
  c.datum_delta_z_m = static_cast<float>(raw.datum_delta_mm[2]) * 0.001f;
  c.encoder_eccentricity_coeffs = raw.encoder_eccentricity_coeffs;
  for (size_t i = 0; i < c.reflectance_poly_coeffs.size(); ++i) {
    // A raw 1000 becomes 1.0, so the snapshot's defaults decode to a single unit coefficient and
    // to channel scales of 1.
    c.reflectance_poly_coeffs[i] = static_cast<float>(raw.reflectance_poly_coeffs[i]) * 0.001f;
  }
  for (size_t i = 0; i < c.reflectance_channel_scales.size(); ++i) {
    c.reflectance_channel_scales[i] =
        static_cast<float>(raw.reflectance_channel_scales[i]) * 0.001f;
  }

  s.dsp_header.timestamp_seconds = static_cast<int64_t>(raw.dsp_timestamp.seconds());
  s.dsp_header.timestamp_nanoseconds = static_cast<int32_t>(raw.dsp_timestamp.nanoseconds());
  // Any byte other than 1 reads as CW, including the 0 of a fresh snapshot.
  s.dsp_header.frame_start_toggle =
      raw.frame_start_toggle == 1 ? DspFrameStartToggle::CCW : DspFrameStartToggle::CW;

  // The sensor:: qualifier is required, because inside this member function the plain name finds
  // the data member peaks_per_frame instead. The raw rate byte feeds the period, while the decoded
  // values serve the linescan test.
  s.peaks_per_frame =
      sensor::peaks_per_frame(raw.sdl.req_frame_rate(), s.sdl.frame_rate, s.sdl.hfov);
  s.last_heartbeat_frame = raw.heartbeat_frame_counter;
  return s;
}

}  // namespace orvane::sensor
