// Fixed-size payloads of the sensor protocol, each held as the exact byte image of the wire
// record with typed accessors (getters and setters) at the wire offsets. All fields are
// little-endian. Copying a record copies its bytes; no record allocates.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "protocol/bytes.h"
#include "protocol/sdl.h"
#include "protocol/timestamp.h"

namespace orvane::protocol {

// One spectral peak of one receive channel (16 bytes on the wire).
struct PeakRecord {
  static constexpr size_t kSize = 16;
  uint16_t noise_mean_estimate = 0;  // noise floor estimate (the pipeline divides it by 768)
  uint16_t frequency_bin = 0;        // FFT bin 0 … 4095; 2048 … 4095 are negative frequencies
  uint32_t left_bin_power = 0;
  uint32_t center_bin_power = 0;  // 0: no usable peak in this record
  uint32_t right_bin_power = 0;

  friend bool operator==(const PeakRecord&, const PeakRecord&) = default;
};

// The peaks detected on one laser ramp: opcode 4, 147 bytes.
struct PeaksMessage {
  static constexpr size_t kSize = 147;
  static constexpr size_t kChannels = 8;
  static constexpr size_t kPeaksOffset = 19;

  std::array<uint8_t, kSize> bytes{};

  Timestamp timestamp() const { return Timestamp::read(bytes.data()); }
  void set_timestamp(const Timestamp& t) { t.write(bytes.data()); }
  ORVANE_LE_FIELD(uint16_t, ramp_count, 12)
  ORVANE_LE_FIELD(uint8_t, laser_waveform_segment, 14)  // 0 up ramp, 1 down ramp
  ORVANE_LE_FIELD(int16_t, mirror_encoder_count_latched, 15)
  ORVANE_LE_FIELD(uint8_t, switch_setting, 17)
  ORVANE_LE_FIELD(uint8_t, frame_start_toggle, 18)  // DspFrameStartToggle: 0 CW, 1 CCW

  // The peak of receive channel 0 … 7.
  PeakRecord peak(size_t channel) const {
    const uint8_t* p = bytes.data() + kPeaksOffset + PeakRecord::kSize * channel;
    return {load_le<uint16_t>(p), load_le<uint16_t>(p + 2), load_le<uint32_t>(p + 4),
            load_le<uint32_t>(p + 8), load_le<uint32_t>(p + 12)};
  }
  void set_peak(size_t channel, const PeakRecord& r) {
    uint8_t* p = bytes.data() + kPeaksOffset + PeakRecord::kSize * channel;
    store_le(p, r.noise_mean_estimate);
    store_le(p + 2, r.frequency_bin);
    store_le(p + 4, r.left_bin_power);
    store_le(p + 8, r.center_bin_power);
    store_le(p + 12, r.right_bin_power);
  }

  friend bool operator==(const PeaksMessage&, const PeaksMessage&) = default;
};

// The sensor's once-per-frame status: opcode 5, 280 bytes. Its last 147 bytes are a complete
// peaks block whose time stamp and frame-start toggle are also the heartbeat's.
struct HeartbeatMessage {
  static constexpr size_t kSize = 280;
  static constexpr size_t kSdlOffset = 42;
  static constexpr size_t kEmbeddedPeaksOffset = 133;

  std::array<uint8_t, kSize> bytes{};

  ORVANE_LE_FIELD(uint32_t, serial_number, 0)
  ORVANE_LE_FIELD(uint8_t, product_id, 4)
  // major, minor, patch
  std::array<uint8_t, 3> fpga_version() const { return {bytes[5], bytes[6], bytes[7]}; }
  void set_fpga_version(std::array<uint8_t, 3> v) { std::copy(v.begin(), v.end(), &bytes[5]); }
  std::array<uint8_t, 3> mcu_version() const { return {bytes[8], bytes[9], bytes[10]}; }
  void set_mcu_version(std::array<uint8_t, 3> v) { std::copy(v.begin(), v.end(), &bytes[8]); }
  ORVANE_LE_FIELD(uint64_t, error_word, 11)
  ORVANE_LE_FIELD(uint32_t, hardware_health, 19)
  ORVANE_LE_FIELD(uint8_t, power_health, 23)
  ORVANE_LE_FIELD(int16_t, velda_board_temp, 24)  // 1/16 °C
  ORVANE_LE_FIELD(int16_t, norix_board_temp, 26)  // 1/16 °C
  ORVANE_LE_FIELD(int16_t, pic_temp, 28)          // 1/16 °C
  ORVANE_LE_FIELD(int16_t, soa_temp, 30)          // 1/16 °C
  ORVANE_LE_FIELD(int16_t, adc_temp, 32)          // 1/16 °C
  ORVANE_LE_FIELD(uint16_t, max_switch_resistance, 34)
  ORVANE_LE_FIELD(uint16_t, min_switch_resistance, 36)
  ORVANE_LE_FIELD(uint16_t, lo_power_mon, 38)
  ORVANE_LE_FIELD(uint16_t, fpga_temp, 40)  // °C = value × 0.0077 − 273.15

  // The sensor's applied SDL state; its last byte is the status of the latest SDL message.
  SdlCommand sdl_readback() const {
    SdlCommand c;
    std::copy_n(&bytes[kSdlOffset], SdlCommand::kSize, c.bytes.begin());
    return c;
  }
  void set_sdl_readback(const SdlCommand& c) {
    std::copy(c.bytes.begin(), c.bytes.end(), &bytes[kSdlOffset]);
  }

  ORVANE_LE_FIELD(int16_t, encoder_azimuth_offset, 51)
  ORVANE_LE_FIELD(int16_t, doppler_calibration_mirror_bias, 53)    // millionths
  ORVANE_LE_FIELD(int16_t, doppler_calibration_mirror_offset, 55)  // millionths
  ORVANE_LE_FIELD(uint16_t, chirp_bandwidth, 57)                   // MHz
  ORVANE_LE_FIELD(int8_t, datum_delta_x, 59)                       // mm
  ORVANE_LE_FIELD(int8_t, datum_delta_y, 60)                       // mm
  ORVANE_LE_FIELD(int8_t, datum_delta_z, 61)                       // mm

  // Polynomial coefficients, constant term first (i in 0 … 5).
  float encoder_eccentricity_coeff(size_t i) const { return load_le<float>(&bytes[62 + 4 * i]); }
  void set_encoder_eccentricity_coeff(size_t i, float v) { store_le(&bytes[62 + 4 * i], v); }
  // Thousandths (i in 0 … 3).
  int16_t reflectance_poly_coeff(size_t i) const { return load_le<int16_t>(&bytes[86 + 2 * i]); }
  void set_reflectance_poly_coeff(size_t i, int16_t v) { store_le(&bytes[86 + 2 * i], v); }
  // Thousandths; scale of channel i + 1 relative to channel 0 (i in 0 … 6).
  int16_t reflectance_channel_scale(size_t i) const { return load_le<int16_t>(&bytes[94 + 2 * i]); }
  void set_reflectance_channel_scale(size_t i, int16_t v) { store_le(&bytes[94 + 2 * i], v); }

  ORVANE_LE_FIELD(uint64_t, total_frame_count, 108)  // this heartbeat's frame number
  ORVANE_LE_FIELD(uint64_t, total_ramp_count, 116)
  ORVANE_LE_FIELD(uint32_t, total_drops_count, 124)
  ORVANE_LE_FIELD(uint8_t, any_drops_sticky, 128)
  ORVANE_LE_FIELD(uint32_t, mcu_cycles_counter, 129)

  PeaksMessage embedded_peaks() const {
    PeaksMessage p;
    std::copy_n(&bytes[kEmbeddedPeaksOffset], PeaksMessage::kSize, p.bytes.begin());
    return p;
  }
  void set_embedded_peaks(const PeaksMessage& p) {
    std::copy(p.bytes.begin(), p.bytes.end(), &bytes[kEmbeddedPeaksOffset]);
  }
  // The embedded block's time stamp and frame-start toggle are the heartbeat's own.
  Timestamp timestamp() const { return Timestamp::read(&bytes[kEmbeddedPeaksOffset]); }
  uint8_t frame_start_toggle() const { return bytes[kEmbeddedPeaksOffset + 18]; }

  friend bool operator==(const HeartbeatMessage&, const HeartbeatMessage&) = default;
};

// Maintenance messages: recognised and carried as byte images; the host neither builds nor
// interprets them.
template <size_t N>
struct OpaqueRecord {
  static constexpr size_t kSize = N;
  std::array<uint8_t, N> bytes{};
  friend bool operator==(const OpaqueRecord&, const OpaqueRecord&) = default;
};
struct McuBootimageWrite : OpaqueRecord<27> {};
struct McuBootimageHostread : OpaqueRecord<27> {};
struct QspiMailboxWrite : OpaqueRecord<69> {};
struct DebugConfigMailboxWrite : OpaqueRecord<39> {};
struct HalvexWhoami : OpaqueRecord<22> {};

}  // namespace orvane::protocol
