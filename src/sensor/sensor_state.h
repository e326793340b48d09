// The sensor's state as reported by its heartbeats.
//
// SensorStateRawV1 is the snapshot of the heartbeat fields the host uses, in raw wire units,
// refreshed by every heartbeat; it is a plain value that the client stores and hands out as
// copies. SensorState is the same content decoded into physical units (degrees, frames per
// second, °C, metres, Hz), built on demand with SensorState::from_raw. Decoding never fails:
// out-of-range enumeration bytes log an error and decode as Unknown.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "protocol/payloads.h"
#include "protocol/sdl.h"
#include "sensor/sdl_status.h"
#include "support/error.h"

namespace orvane::sensor {

using protocol::DspFrameStartToggle;
using protocol::SdlCommand;
using protocol::SdlRampLength;
using protocol::SdlState;

// The kind of device: 1 … 4 are the maker's products, 250 … 254 simulators, 0 unknown.
struct ProductId {
  uint8_t value = 0;

  // Keeps 1 … 4 and 250 … 254; every other byte becomes 0.
  static ProductId from_byte(uint8_t b);
  // "HVX-30-005" for products 1 … 4 (serial padded to three digits), "SIM-SW" for simulators,
  // "Unknown" otherwise.
  static std::string device_id_string(uint8_t id, uint32_t serial_number);

  friend bool operator==(const ProductId&, const ProductId&) = default;
};

// The sensor's report of its SDL state: the status of the last SDL message first, then the
// readback bytes 0 … 7 of an SdlCommand.
struct SdlStateRawV1 {
  static constexpr size_t kSize = 9;
  std::array<uint8_t, kSize> bytes{};

  uint8_t msg_status() const { return bytes[0]; }
  uint8_t req_state() const { return bytes[1]; }
  uint8_t req_frame_rate() const { return bytes[2]; }
  uint16_t req_hfov() const { return protocol::load_le<uint16_t>(&bytes[3]); }
  int16_t req_hfov_center() const { return protocol::load_le<int16_t>(&bytes[5]); }
  uint8_t req_ramp_bandwidth() const { return bytes[7]; }
  uint8_t req_ramp_length() const { return bytes[8]; }

  // The readback of a heartbeat (its SDL bytes 42 … 50).
  static SdlStateRawV1 from_readback(const SdlCommand& readback);

  bool is_streaming() const { return bytes[1] == static_cast<uint8_t>(SdlState::PointCloud); }
  // The decoded state in the SdlDeviceState display form.
  std::string to_string() const;

  friend bool operator==(const SdlStateRawV1&, const SdlStateRawV1&) = default;
};

struct SensorStateRawV1 {
  SdlStateRawV1 sdl;
  uint64_t error_word = 0;
  uint32_t hardware_health = 0;
  uint8_t power_health = 0;
  std::array<int16_t, 4> board_temps{};  // velda board, norix board, PIC, SOA; 1/16 °C
  int16_t adc_temp = 0;                  // 1/16 °C
  uint16_t max_switch_resistance = 0;
  uint16_t min_switch_resistance = 0;
  uint16_t lo_power_mon = 0;
  uint16_t fpga_temp_code = 0;
  uint64_t total_frame_count = 0;
  uint64_t total_ramp_count = 0;
  uint32_t total_drops_count = 0;
  uint8_t any_drops_sticky = 0;
  uint32_t mcu_cycles_counter = 0;
  uint32_t serial_number = 0;
  uint8_t product_id = 0;
  std::array<uint8_t, 3> fpga_version{};
  std::array<uint8_t, 3> mcu_version{};
  int16_t encoder_azimuth_offset = 0;
  int16_t doppler_calibration_mirror_bias = 0;    // millionths
  int16_t doppler_calibration_mirror_offset = 0;  // millionths
  uint16_t chirp_bandwidth_mhz = 0;
  std::array<int8_t, 3> datum_delta_mm{};
  std::array<float, 6> encoder_eccentricity_coeffs{};
  std::array<int16_t, 4> reflectance_poly_coeffs{0, 0, 1000, 0};  // thousandths
  std::array<int16_t, 7> reflectance_channel_scales{1000, 1000, 1000, 1000,
                                                    1000, 1000, 1000};  // thousandths
  protocol::Timestamp dsp_timestamp;
  uint8_t frame_start_toggle = 0;
  uint64_t heartbeat_frame_counter = 0;  // 0 before the first heartbeat

  // Overwrites every field from one heartbeat and the caller's frame counter (the stream
  // receiver passes the heartbeat's total frame count).
  void update_from_heartbeat(const protocol::HeartbeatMessage& hb, uint64_t counter);
  static SensorStateRawV1 from_heartbeat(const protocol::HeartbeatMessage& hb, uint64_t counter) {
    SensorStateRawV1 s;
    s.update_from_heartbeat(hb, counter);
    return s;
  }

  // True when the sensor's readback equals the command's first 8 bytes (everything but the
  // message status).
  bool matches_command(const SdlCommand& command) const;
  bool is_streaming() const { return sdl.is_streaming(); }

  friend bool operator==(const SensorStateRawV1&, const SensorStateRawV1&) = default;
};

struct DeviceInfo {
  uint32_t serial_number = 0;
  ProductId product_id;
  uint8_t fpga_version_major = 0, fpga_version_minor = 0, fpga_version_patch = 0;
  uint8_t mcu_version_major = 0, mcu_version_minor = 0, mcu_version_patch = 0;

  std::string device_id_string() const {
    return ProductId::device_id_string(product_id.value, serial_number);
  }
  std::string fpga_version_string() const;  // "v1.3.3"
  std::string mcu_version_string() const;
};

struct SdlDeviceState {
  SdlState state = SdlState::Unknown;
  SdlStatus sdl_status = SdlStatus::Unknown;
  float frame_rate = 0;      // frames per second; 900 lines per second in linescan
  float hfov = 0;            // degrees
  float hfov_center = 0;     // degrees
  float ramp_bandwidth = 0;  // GHz
  SdlRampLength ramp_length = SdlRampLength::Unknown;

  static SdlDeviceState from_raw(const SdlStateRawV1& raw);
  // The command that would request this state; fails on a half-formed linescan readback or a
  // value SdlCommand::configure refuses.
  Result<SdlCommand> to_sdl_command() const;
  // "SdlDeviceState { state: PointCloud, frame_rate: 10 fps, ... }".
  std::string to_string() const;
};

struct HealthState {
  uint64_t error_word = 0;
  uint32_t hardware_health = 0;
  uint8_t power_health = 0;
  float velda_board_temp_c = 0, norix_board_temp_c = 0, pic_temp_c = 0, soa_temp_c = 0;
  float adc_temp_c = 0, fpga_temp_c = 0;
  uint16_t max_switch_resistance = 0, min_switch_resistance = 0, lo_power_mon = 0;
};

struct CounterState {
  uint64_t total_frame_count = 0;
  uint64_t total_ramp_count = 0;
  uint32_t total_drops_count = 0;
  uint32_t mcu_cycles_counter = 0;
  bool any_drops_sticky = false;
};

struct CalibrationState {
  int16_t encoder_azimuth_offset = 0;
  float doppler_calibration_mirror_bias = 0;
  float doppler_calibration_mirror_offset = 0;
  float chirp_bandwidth_hz = 0;
  float datum_delta_x_m = 0, datum_delta_y_m = 0, datum_delta_z_m = 0;
  std::array<float, 6> encoder_eccentricity_coeffs{};
  std::array<float, 4> reflectance_poly_coeffs{};
  std::array<float, 7> reflectance_channel_scales{};
};

struct DspHeaderState {
  int64_t timestamp_seconds = 0;
  int32_t timestamp_nanoseconds = 0;
  DspFrameStartToggle frame_start_toggle = DspFrameStartToggle::CW;
};

struct SensorState {
  DeviceInfo device;
  SdlDeviceState sdl;
  HealthState health;
  CounterState counters;
  CalibrationState calibration;
  DspHeaderState dsp_header;
  uint32_t peaks_per_frame = 0;  // peaks the host should expect per frame at these settings
  uint64_t last_heartbeat_frame = 0;

  static SensorState from_raw(const SensorStateRawV1& raw);
  Result<SdlCommand> to_sdl_command() const { return sdl.to_sdl_command(); }
};

// Peaks per frame at a raw frame-rate byte and HFOV (64 in linescan; 0 for a zero rate).
uint32_t peaks_per_frame(uint8_t raw_frame_rate, float frame_rate_fps, float hfov_deg);

}  // namespace orvane::sensor
