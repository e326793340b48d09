// Point arithmetic shared by the pipeline stages: one raw FFT peak becomes a beat frequency with
// power, noise and a status (process_peak); an up-ramp and a down-ramp peak become range and
// radial velocity; the mirror encoder becomes azimuth, the beam index elevation; the scan mirror's
// own motion is removed from the velocity (BlockGeometry); finalize_point runs the per-point
// checks and computes reflectance.
//
// Nothing here fails on bad data: problems become status codes on peaks and points. All
// arithmetic is single precision, as on the sensor.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>

#include "config/bounds_config.h"
#include "config/dsp_config.h"
#include "pipeline/dsp/mirror_velocity.h"
#include "protocol/payloads.h"
#include "sensor/sensor_state.h"
#include "support/error.h"

namespace orvane::pipeline {

// Physical constants.
inline constexpr float kSampleRateHz = 250'000'000.0f;
inline constexpr float kBinWidthHz = 61035.156f;  // 250 MHz / 4096
inline constexpr uint32_t kFftSize = 4096;
inline constexpr float kNoiseScale = 768.0f;
inline constexpr float kHalfWavelengthM = 7.75e-7f;          // velocity = beat frequency × this
inline constexpr float kTwoOverWavelength = 1290322.6f;      // Hz per m/s of radial velocity
inline constexpr float kSpeedOfLightTimesRamp = 4911.7993f;  // m: c × 16.384 µs
inline constexpr float kDegToRad = 0.017453292f;
inline constexpr float kEncoderStepRad = 0.002f * 0.008726646f;  // mechanical rad per count

// Status of a peak or point; only kValid marks a usable one.
namespace status {
inline constexpr uint8_t kValid = 1;
inline constexpr uint8_t kNoDetection = 2;        // center power 0, or the ramp is absent
inline constexpr uint8_t kZeroNoise = 3;          // noise_mean_estimate 0
inline constexpr uint8_t kDcBin = 4;              // frequency bin below 2
inline constexpr uint8_t kBadFrequency = 5;       // bin outside the FFT or non-finite frequency
inline constexpr uint8_t kNoInterpolation = 6;    // integer bin used
inline constexpr uint8_t kRampCountMismatch = 8;  // down ramp is not up ramp + 1
inline constexpr uint8_t kSwitchMismatch = 9;     // switch_setting differs
inline constexpr uint8_t kEncoderMismatch = 10;   // encoder differs, or bad frame_start_toggle
inline constexpr uint8_t kSegmentMismatch = 11;   // up not segment 0 or down not segment 1
inline constexpr uint8_t kEqualFrequencies = 12;  // or range not a normal finite number
inline constexpr uint8_t kUpBelowDown = 13;       // or negative range
inline constexpr uint8_t kLowSnr = 14;            // SNR at or below the pre-threshold
inline constexpr uint8_t kAzimuthOutOfBounds = 15;
inline constexpr uint8_t kElevationOutOfBounds = 16;
inline constexpr uint8_t kRangeOutOfBounds = 17;
inline constexpr uint8_t kDopplerOutOfBounds = 18;
inline constexpr uint8_t kRejectedByCluster = 19;
inline constexpr uint8_t kBadAzimuthOrReflectance = 20;
inline constexpr uint8_t kNoPartner = 21;
inline constexpr uint8_t kNoPartnerSecondAttempt = 22;
inline constexpr uint8_t kRejectedBySupport = 23;
inline constexpr uint8_t kLinescanStartup = 24;
}  // namespace status

struct ProcessedPeak {
  float beat_frequency_hz = 0.0f;  // signed
  float power = 0.0f;              // interpolated peak power
  float noise = 0.0f;
  uint8_t status = status::kNoDetection;
};

struct InternalPoint {
  float range_m = 0.0f;
  float radial_velocity_mps = 0.0f;
  float azimuth_rad = 0.0f;
  float elevation_rad = 0.0f;
  float reflectance_db = 0.0f;  // −infinity when not computable
  float snr_linear = 0.0f;
  uint16_t azimuth_index = 0;
  uint8_t elevation_index = 0;  // beam 0 … 254
  uint8_t status = status::kNoDetection;
  uint8_t pairing_kind = 0;  // 1 direct up/down pair, 0 no pair, others set by the combiner
};

struct PointsBlock {
  std::array<InternalPoint, 8> points{};
  int64_t timestamp_seconds = 0;
  int32_t timestamp_nanoseconds = 0;
  uint16_t ramp_count = 0;
  uint8_t frame_start_toggle = 0;
};

// One optional limit.
struct Bound {
  bool enabled = false;
  float value = 0.0f;
};

// Everything point generation needs from the configuration, resolved once.
struct DspParams {
  bool bandwidth_override = false;
  float bandwidth_hz = 0.0f;
  Bound range_min, range_max, doppler_min, doppler_max;
  Bound azimuth_min, azimuth_max, elevation_min, elevation_max;  // radians
  bool snr_gate_enabled = true;
  float snr_max_db = 13.0f;
  float snr_min_db = 10.0f;
  float snr_slope_db_per_hz = 6.0e-7f;
  float elevation_fov_rad = 30.0f * kDegToRad;
  float vel_corr_factor = 1.0f;
};

// Validates the configuration and resolves it with the bounds (angles to radians).
Result<DspParams> resolve_dsp_params(const config::DspConfig& config,
                                     const config::BoundsConfig& bounds);

// The (bias, offset) pair of the mirror-motion correction, derived from the sensor's calibration
// on every heartbeat.
struct MirrorBiasPair {
  float bias = 0.0f;
  float offset = -0.01488442f;
  static MirrorBiasPair from_calibration(const sensor::CalibrationState& c);
};

ProcessedPeak process_peak(const protocol::PeakRecord& raw, const DspParams& params);

// 10 × log10(x) within kApproxDbMaxError of `10.0f * std::log10(x)` for a positive, normal,
// finite x (the float's exponent plus a polynomial of its mantissa; no library call). Meant for
// comparisons, which fall back to the exact value when the approximation lands within the error
// of the decision; nullopt for zero, subnormal, infinite or NaN input.
inline constexpr float kApproxDbMaxError = 0.001f;
inline std::optional<float> approx_db(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  const uint32_t exponent = (bits >> 23) & 0xffu;
  if ((bits >> 31) != 0 || exponent == 0 || exponent == 0xffu) return std::nullopt;
  // log2 of the mantissa m in [1, 2): a degree-4 fit in m − 1 (error below 1.1e-4).
  const float t = std::bit_cast<float>((bits & 0x7fffffu) | 0x3f800000u) - 1.0f;
  const float log2_mantissa =
      1.0018903e-4f + t * (1.4373022f + t * (-0.67293419f + t * (0.31546761f + t * -0.080010877f)));
  const float log2 = static_cast<float>(static_cast<int>(exponent) - 127) + log2_mantissa;
  return log2 * 3.0103f;  // 10 × log10(2)
}

// Whether 10 × log10(x) > threshold, decided exactly as `10.0f * std::log10(x) > threshold`,
// mostly without computing the logarithm.
bool db_above_exact(float x, float threshold);
inline bool db_above(float x, float threshold) {
  if (auto approx = approx_db(x)) {
    if (*approx > threshold + kApproxDbMaxError) return true;
    if (*approx < threshold - kApproxDbMaxError) return false;
  }
  return db_above_exact(x, threshold);
}

// The beat frequency of a (fractional) FFT bin, or an error for a bin outside 0 … 4095 or a
// non-finite result.
Result<float> bin_to_frequency(float bin);

// The chirp bandwidth in Hz: the configured override, else the sensor's ramp bandwidth.
float effective_bandwidth_hz(const DspParams& params, const sensor::SensorState& state);

// Inline: the combiner calls these for every point it pairs.
inline float radial_velocity(float up_hz, float down_hz) {
  return (up_hz + down_hz) * kHalfWavelengthM * 0.5f;
}
// Range before the datum offset is subtracted.
inline float raw_range(float up_hz, float down_hz, float bandwidth_hz) {
  return (up_hz - down_hz) * kSpeedOfLightTimesRamp / (2.0f * bandwidth_hz) * 0.5f;
}

// Azimuth (rad) of an encoder count: the eccentricity polynomial around the azimuth offset.
float azimuth_of_encoder(int16_t encoder_count, const sensor::CalibrationState& calibration);
// Elevation (rad) of a beam 0 … 254: beam 0 is the top edge.
inline float elevation_of_beam(uint8_t beam, float elevation_fov_rad) {
  return elevation_fov_rad / 2.0f - static_cast<float>(beam) * elevation_fov_rad / 254.0f;
}
// Beam of a channel for an elevation index base (2 × switch_setting).
inline uint8_t beam_index(uint8_t elevation_base, uint8_t channel) {
  return static_cast<uint8_t>((elevation_base + 32u * channel) % 256u);
}
// The azimuth column of a ramp: ramps are grouped by 32, reversed on CCW frames.
uint16_t azimuth_index(uint16_t ramp_count, uint8_t frame_start_toggle, uint32_t peaks_per_frame);

// What one block's eight points share: azimuth and the mirror-motion correction.
struct BlockGeometry {
  float azimuth_rad = 0.0f;
  bool azimuth_valid = true;
  uint8_t frame_start_toggle = 0;
  std::optional<float> velocity_correction;  // subtracted from the radial velocity

  static BlockGeometry compute(int16_t encoder_count, uint8_t frame_start_toggle,
                               const DspParams& params, const sensor::CalibrationState& calibration,
                               const MirrorVelocityLut& lut, const MirrorBiasPair& bias);
};

// Everything about the sensor and the configuration that point generation reads.
struct PointContext {
  const DspParams& params;
  const sensor::CalibrationState& calibration;
  const MirrorVelocityLut& lut;
  MirrorBiasPair bias;
  float bandwidth_hz;
  uint32_t peaks_per_frame;
};

// Per-point checks and reflectance. `range` is before the datum offset, `velocity` before the
// mirror correction; checks run only while the status is valid.
//
// finalize_point_linear does all of it but leaves the reflectance linear (the value whose
// 10 × log10 is the reflectance in dB, in reflectance_db); reflectance_to_db finishes it. A
// caller that may discard the point (the combiner's first attempt) skips the logarithm so.
InternalPoint finalize_point_linear(uint8_t channel, uint16_t azimuth_index, uint8_t elevation_base,
                                    const BlockGeometry& geometry, uint8_t pairing_kind,
                                    uint8_t status, const DspParams& params, float power_a,
                                    float noise_a, float power_b, float noise_b, float range,
                                    float velocity, const sensor::CalibrationState& calibration);
void reflectance_to_db(InternalPoint& point);
InternalPoint finalize_point(uint8_t channel, uint16_t azimuth_index, uint8_t elevation_base,
                             const BlockGeometry& geometry, uint8_t pairing_kind, uint8_t status,
                             const DspParams& params, float power_a, float noise_a, float power_b,
                             float noise_b, float range, float velocity,
                             const sensor::CalibrationState& calibration);

// The eight points of a complete up/down pair, each a direct pair (kind 1).
std::array<InternalPoint, 8> process_peak_pair(const protocol::PeaksMessage& up,
                                               const protocol::PeaksMessage& down,
                                               const PointContext& context);

}  // namespace orvane::pipeline
