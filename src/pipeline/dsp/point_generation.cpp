/*
 * Converts raw peaks into measured points, carrying a status along instead of stopping at the
 * first problem. process_peak_pair compares the two messages, computes the geometry their eight
 * points share, converts sixteen peaks in one call and combines them by channel;
 * finalize_point_linear does the last part for a caller that already has range and velocity. Both
 * end in check_and_measure, where a failure found earlier is kept and later checks are skipped,
 * though the numbers are still filled in. That step leaves a linear value in reflectance_db, so
 * reflectance_to_db has to follow exactly once.
 */
#include "pipeline/dsp/point_generation.h"

#include <bit>
#include <cmath>
#include <limits>

#include "pipeline/dsp/point_lanes.h"

namespace orvane::pipeline {
namespace {

// The frequency of a fractional bin without building an error (the hot path only needs to know
// that it failed; the error text exists for callers that report it).
std::optional<float> frequency_of_bin(float bin) {
  if (!(bin >= 0.0f && bin < static_cast<float>(kFftSize))) return std::nullopt;
  float f = bin * kBinWidthHz;
  // The upper half of the FFT holds negative frequencies: bin 1024 is +62.5 MHz, bin 3072 is 187.5
  // - 250 = -62.5 MHz.
  if (bin >= 2048.0f) f -= kSampleRateHz;
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

// A value equal to a limit is inside, and a disabled limit is skipped.
bool outside(float v, const Bound& min, const Bound& max) {
  return (min.enabled && v < min.value) || (max.enabled && v > max.value);
}

// Channel 0 is the reference with scale 1 and has no stored entry, so channel 3 reads index 2.
float channel_scale(const sensor::CalibrationState& c, uint8_t channel) {
  return channel == 0 ? 1.0f : c.reflectance_channel_scales[channel - 1];
}

// Steps 3 … 6 of the per-point checks, shared by finalize_point and the direct pair path. The
// point's range, velocity, angles and indices are already set.
void check_and_measure(InternalPoint& p, uint8_t channel, const BlockGeometry& geometry,
                       const DspParams& params, float power_sum, float noise_sum,
                       const sensor::CalibrationState& calibration) {
  // Each group of checks runs only while the point is still valid, so the first failure determines
  // the status. The toggle is tested before the azimuth, and both before the configured bounds.
  if (p.status == status::kValid) {
    if (geometry.frame_start_toggle > 1) {
      p.status = status::kEncoderMismatch;
    } else if (!geometry.azimuth_valid) {
      p.status = status::kBadAzimuthOrReflectance;
    }
  }
  if (p.status == status::kValid) {
    if (outside(p.range_m, params.range_min, params.range_max)) {
      p.status = status::kRangeOutOfBounds;
    } else if (outside(p.radial_velocity_mps, params.doppler_min, params.doppler_max)) {
      p.status = status::kDopplerOutOfBounds;
    } else if (outside(p.azimuth_rad, params.azimuth_min, params.azimuth_max)) {
      p.status = status::kAzimuthOutOfBounds;
    } else if (outside(p.elevation_rad, params.elevation_min, params.elevation_max)) {
      p.status = status::kElevationOutOfBounds;
    }
  }
  // Computed for rejected points as well; zero noise gives 0 rather than a division by zero.
  p.snr_linear = noise_sum > 0.0f ? power_sum / noise_sum : 0.0f;

  const auto& k = calibration.reflectance_poly_coeffs;
  bool polynomial = false;
  // One coefficient of magnitude 0.001 or more selects the calibrated formula. When all are
  // smaller, the polynomial would be close to zero and useless as a divisor, so range squared
  // times SNR is used instead.
  for (float coeff : k) polynomial = polynomial || std::abs(coeff) >= 0.001f;
  float value;
  if (polynomial) {
    float r = p.range_m;
    float poly = k[0] + r * (k[1] + r * (k[2] + r * k[3]));
    if (poly <= 0.0f && p.status == status::kValid) p.status = status::kBadAzimuthOrReflectance;
    // With SNR 20, a polynomial value of 4 and channel 0, this gives 20 / 4 * 0.8 = 4, later about
    // 6 dB.
    value = p.snr_linear / poly * 0.8f / channel_scale(calibration, channel);
  } else {
    // Undoes the falloff of the signal with the square of the range: 10 m at SNR 20 gives 2000,
    // later about 33 dB.
    value = p.range_m * p.range_m * p.snr_linear;
  }
  p.reflectance_db = value;  // linear until reflectance_to_db
}

}  // namespace

Result<DspParams> resolve_dsp_params(const config::DspConfig& config,
                                     const config::BoundsConfig& bounds) {
  if (auto r = config.validate(); !r) return fail(std::move(r.error()));
  // An absent limit becomes a disabled Bound, which outside() ignores. The scale converts the
  // angle limits from degrees, because points carry radians.
  auto bound = [](const std::optional<float>& v, float scale = 1.0f) {
    return v ? Bound{true, *v * scale} : Bound{};
  };
  DspParams p;
  // The flag, not the value, tells effective_bandwidth_hz whether an override exists; the 0 stored
  // without one is not read there.
  p.bandwidth_override = config.bandwidth_hz.has_value();
  p.bandwidth_hz = config.bandwidth_hz.value_or(0.0f);
  p.range_min = bound(bounds.range_min);
  p.range_max = bound(bounds.range_max);
  p.doppler_min = bound(bounds.doppler_min);
  p.doppler_max = bound(bounds.doppler_max);
  p.azimuth_min = bound(bounds.azimuth_deg_min, kDegToRad);
  p.azimuth_max = bound(bounds.azimuth_deg_max, kDegToRad);
  p.elevation_min = bound(bounds.elevation_deg_min, kDegToRad);
  p.elevation_max = bound(bounds.elevation_deg_max, kDegToRad);
  const auto& pc = config.peak_combine;
  p.snr_gate_enabled = pc.snr_pre_threshold_enabled;
  p.snr_max_db = pc.snr_pre_threshold_max_db;
  p.snr_min_db = pc.snr_pre_threshold_min_db;
  p.snr_slope_db_per_hz = pc.snr_pre_threshold_slope_db_per_hz;
  p.elevation_fov_rad = config.elevation_fov_deg * kDegToRad;
  p.vel_corr_factor = config.vel_corr_factor;
  return p;
}

MirrorBiasPair MirrorBiasPair::from_calibration(const sensor::CalibrationState& c) {
  MirrorBiasPair pair;
  pair.bias = c.doppler_calibration_mirror_bias;
  float offset = c.doppler_calibration_mirror_offset;
  // An offset of practically zero, or NaN, counts as not calibrated and selects the fallback,
  // which is what an offset of about 0.0035 would give.
  pair.offset = std::abs(offset) > 1e-9f ? -0.011384419f - offset : -0.01488442f;
  return pair;
}

Result<float> bin_to_frequency(float bin) {
  // Tested here as well as in frequency_of_bin so that a bad bin and a non-finite result get
  // different messages.
  if (!(bin >= 0.0f && bin < static_cast<float>(kFftSize))) {
    return fail("Frequency bin {} outside valid range [0, {}) for Complex FFT", bin, kFftSize);
  }
  if (auto f = frequency_of_bin(bin)) return *f;
  return fail("Frequency conversion produced non-finite value: {}",
              bin >= 2048.0f ? bin * kBinWidthHz - kSampleRateHz : bin * kBinWidthHz);
}

// Computes power, noise and frequency even when the record is already marked bad, so the status
// alone says whether they are usable. Later steps replace the status only while it is still
// kValid, keeping the earliest reason.
ProcessedPeak process_peak(const protocol::PeakRecord& raw, const DspParams& params) {
  ProcessedPeak p;
  uint8_t st = status::kValid;
  // The order matters: a record that is zero throughout reports kNoDetection, not kZeroNoise or
  // kDcBin.
  if (raw.center_bin_power == 0) {
    st = status::kNoDetection;
  } else if (raw.noise_mean_estimate == 0) {
    st = status::kZeroNoise;
  } else if (raw.frequency_bin < 2) {
    st = status::kDcBin;
  }
  p.noise = static_cast<float>(raw.noise_mean_estimate) / kNoiseScale;

  // Gaussian interpolation of the peak in the log domain:
  //   d = ½ (ln L − ln R) / (ln L − 2 ln C + ln R),  power = exp(ln C − ¼ d (ln L − ln R)),
  // computed as d = ½ ln(L/R) / ln((L/C)(R/C)) and power = C exp(−¼ d ln(L/R)): two logarithms
  // instead of three, and more precise, since the differences of large logarithms cancel
  // before rounding instead of after. Zero powers give the same infinities and NaNs as the
  // three-logarithm form (a zero L or R, or L = C = R, makes d NaN; a zero C makes it 0).
  const float l = static_cast<float>(raw.left_bin_power);
  const float c = static_cast<float>(raw.center_bin_power);
  const float r = static_cast<float>(raw.right_bin_power);
  const float ln_l_over_r = std::log(l / r);
  // Example: L = 50, C = 100, R = 80 gives ln(L/R) = -0.47 and a divisor of ln(0.4) = -0.916, so d
  // is about +0.26, towards the stronger right neighbour, and the power rises to about 103.
  float d = 0.5f * ln_l_over_r / std::log((l / c) * (r / c));
  float power = c * std::exp(-0.25f * d * ln_l_over_r);
  float bin = static_cast<float>(raw.frequency_bin);
  // A true peak lies within half a bin of its centre. Anything else means the three powers form no
  // usable peak, so the whole bin and the raw centre power are used and the status records it.
  if (std::abs(d) < 0.5f && !std::isnan(d) && !std::isnan(power)) {
    bin += d;
    p.power = power;
  } else {
    p.power = static_cast<float>(raw.center_bin_power);
    if (st == status::kValid) st = status::kNoInterpolation;
  }

  if (auto f = frequency_of_bin(bin)) {
    p.beat_frequency_hz = *f;
  } else {
    p.beat_frequency_hz = 0.0f;
    if (st == status::kValid) st = status::kBadFrequency;
  }

  if (st == status::kValid && params.snr_gate_enabled) {
    // Keeps zero or negative values out of the ratio and its logarithm.
    if (p.power <= 0.0f || p.noise <= 0.0f) {
      st = status::kLowSnr;
    } else {
      // The required SNR falls with distance from 0 Hz until it reaches the floor. With the
      // default parameters it is 13 dB at 0 Hz, 11.8 dB at 2 MHz and 10 dB from 5 MHz on. An SNR
      // equal to the threshold is rejected.
      float threshold =
          std::max(params.snr_max_db - std::abs(p.beat_frequency_hz) * params.snr_slope_db_per_hz,
                   params.snr_min_db);
      if (!db_above(p.power / p.noise, threshold)) st = status::kLowSnr;
    }
  }
  p.status = st;
  return p;
}

bool db_above_exact(float x, float threshold) { return 10.0f * std::log10(x) > threshold; }

float effective_bandwidth_hz(const DspParams& params, const sensor::SensorState& state) {
  // The sensor state holds gigahertz, so 1.5 becomes 1.5e9 Hz.
  return params.bandwidth_override ? params.bandwidth_hz : state.sdl.ramp_bandwidth * 1e9f;
}

// With all coefficients zero this is linear: 1000 counts past the offset make t = 1, doubled to 2
// degrees, about 0.0349 rad. That matches the 0.002 optical degrees per step of the velocity
// table; the coefficients add the eccentricity on top.
float azimuth_of_encoder(int16_t encoder_count, const sensor::CalibrationState& calibration) {
  float t =
      static_cast<float>(static_cast<int32_t>(encoder_count) - calibration.encoder_azimuth_offset) *
      0.001f;
  const auto& c = calibration.encoder_eccentricity_coeffs;
  float poly = t + c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * (c[4] + t * c[5]))));
  return 2.0f * poly * kDegToRad;
}

uint16_t azimuth_index(uint16_t ramp_count, uint8_t frame_start_toggle, uint32_t peaks_per_frame) {
  uint32_t column = ramp_count / 32u;
  // Reversal needs the frame's column count, so without a usable peaks_per_frame the column stays
  // unreversed. With 6400 peaks there are 200 columns, and ramp 70 moves from column 2 to 197.
  // Columns past the end go to 0 instead of wrapping below zero, and a frame of fewer than 32
  // peaks counts as one column.
  if (frame_start_toggle == 1 && peaks_per_frame >= 1 && peaks_per_frame <= 65535) {
    uint32_t last = std::max<uint32_t>(peaks_per_frame / 32u, 1u) - 1u;
    return static_cast<uint16_t>(column > last ? 0 : last - column);
  }
  return static_cast<uint16_t>(column);
}

BlockGeometry BlockGeometry::compute(int16_t encoder_count, uint8_t frame_start_toggle,
                                     const DspParams& params,
                                     const sensor::CalibrationState& calibration,
                                     const MirrorVelocityLut& lut, const MirrorBiasPair& bias) {
  BlockGeometry g;
  g.frame_start_toggle = frame_start_toggle;
  g.azimuth_rad = azimuth_of_encoder(encoder_count, calibration);
  // The flag makes check_and_measure reject the block's points that are still valid, while the 0
  // keeps NaN out of the output.
  if (!std::isfinite(g.azimuth_rad)) {
    g.azimuth_rad = 0.0f;
    g.azimuth_valid = false;
  }

  // Doppler of the scan mirror's own motion at this encoder count.
  float factor = params.vel_corr_factor;
  // Every early return from here on leaves velocity_correction empty, which the callers subtract
  // as 0.
  if (factor == 0.0f || !std::isfinite(factor) || lut.is_zero()) return g;
  auto omega = lut.velocity(encoder_count, frame_start_toggle);
  if (!omega) return g;
  // Counts become optical degrees, then half that angle in radians, because the mirror turns half
  // as far as the beam: count 15000 is 30 degrees optical, about 0.262 rad here.
  float theta = static_cast<float>(encoder_count) * 0.002f * 0.008726646f;
  float s = std::sin(theta);
  float c = std::cos(theta);
  float v = -0.70710677f * c - 0.70710677f * s;
  // The gain divides by v and by its square, so a value near zero would blow it up.
  if (std::abs(v) < 1e-6f) return g;
  float w = 0.011384419f * c - 0.011384419f * s;
  float gain = (-0.011384419f * c - 0.011384419f * s) * ((0.70710677f * c - 0.70710677f * s) / v) -
               w + (w + bias.offset) / (v * v);
  // omega carries the sign of the sweep direction, the bias does not. At count 0 the gain reduces
  // to 2 * (0.011384419 + offset), about -0.007 with the default offset; a steady +667 deg/s with
  // factor 1 and bias 0 then gives about -0.041 m/s.
  g.velocity_correction =
      factor * (bias.bias + (1.0f + 2.0f * s * c) * *omega * 0.008726646f * gain);
  return g;
}

// Not repeatable: a second call would take the logarithm of a decibel value. Zero, negative and
// NaN inputs all become minus infinity.
void reflectance_to_db(InternalPoint& p) {
  const float value = p.reflectance_db;
  p.reflectance_db =
      value > 0.0f ? 10.0f * std::log10(value) : -std::numeric_limits<float>::infinity();
}

InternalPoint finalize_point(uint8_t channel, uint16_t azimuth_index, uint8_t elevation_base,
                             const BlockGeometry& geometry, uint8_t pairing_kind, uint8_t st,
                             const DspParams& params, float power_a, float noise_a, float power_b,
                             float noise_b, float range, float velocity,
                             const sensor::CalibrationState& calibration) {
  InternalPoint p = finalize_point_linear(channel, azimuth_index, elevation_base, geometry,
                                          pairing_kind, st, params, power_a, noise_a, power_b,
                                          noise_b, range, velocity, calibration);
  reflectance_to_db(p);
  return p;
}

InternalPoint finalize_point_linear(uint8_t channel, uint16_t azimuth_index, uint8_t elevation_base,
                                    const BlockGeometry& geometry, uint8_t pairing_kind, uint8_t st,
                                    const DspParams& params, float power_a, float noise_a,
                                    float power_b, float noise_b, float range, float velocity,
                                    const sensor::CalibrationState& calibration) {
  InternalPoint p;
  p.status = st;
  p.pairing_kind = pairing_kind;
  p.azimuth_index = azimuth_index;
  p.elevation_index = beam_index(elevation_base, channel);
  // The index has to be set first, since the elevation is derived from it. With a 30 degree field
  // of view, beam 0 is at +15 degrees, beam 127 at 0 and beam 254 at -15.
  p.azimuth_rad = geometry.azimuth_rad;
  p.elevation_rad = elevation_of_beam(p.elevation_index, params.elevation_fov_rad);
  // These tests look at the range before the datum offset is removed, because zero and negative
  // there describe the frequency pair itself. A status passed in by the caller is left alone.
  if (p.status == status::kValid) {
    if (range == 0.0f || !std::isfinite(range)) {
      p.status = status::kEqualFrequencies;
    } else if (range < 0.0f) {
      p.status = status::kUpBelowDown;
    }
  }
  p.range_m = range - calibration.datum_delta_x_m;
  p.radial_velocity_mps = velocity - geometry.velocity_correction.value_or(0.0f);
  // The SNR of a pair is total power over total noise, not an average of two ratios.
  check_and_measure(p, channel, geometry, params, power_a + power_b, noise_a + noise_b,
                    calibration);
  return p;
}

std::array<InternalPoint, 8> process_peak_pair(const protocol::PeaksMessage& up,
                                               const protocol::PeaksMessage& down,
                                               const PointContext& ctx) {
  // 0 is no status code and means that the messages match. Otherwise all eight points get the
  // first mismatch found.
  uint8_t block_status = 0;
  if (up.laser_waveform_segment() != 0 || down.laser_waveform_segment() != 1) {
    // The cast lets the count wrap: after 65535 the partner is 0, whereas plain integer arithmetic
    // would expect 65536 and never match.
    block_status = status::kSegmentMismatch;
  } else if (down.ramp_count() != static_cast<uint16_t>(up.ramp_count() + 1)) {
    block_status = status::kRampCountMismatch;
  } else if (up.switch_setting() != down.switch_setting()) {
    block_status = status::kSwitchMismatch;
  } else if (up.mirror_encoder_count_latched() != down.mirror_encoder_count_latched()) {
    block_status = status::kEncoderMismatch;
  }

  const uint8_t toggle = up.frame_start_toggle();
  // The block's column, beams and geometry are taken from the up message.
  const uint16_t az_index = azimuth_index(up.ramp_count(), toggle, ctx.peaks_per_frame);
  const uint8_t elevation_base = static_cast<uint8_t>(2u * up.switch_setting());
  const BlockGeometry geometry = BlockGeometry::compute(
      up.mirror_encoder_count_latched(), toggle, ctx.params, ctx.calibration, ctx.lut, ctx.bias);

  // Up peaks fill slots 0 to 7 and down peaks 8 to 15, so channel ch pairs slot ch with slot 8 +
  // ch below.
  std::array<protocol::PeakRecord, 16> raw;
  for (size_t ch = 0; ch < 8; ++ch) {
    raw[ch] = up.peak(ch);
    raw[8 + ch] = down.peak(ch);
  }
  std::array<ProcessedPeak, 16> peaks;
  process_peaks(raw.data(), raw.size(), ctx.params, peaks.data());

  std::array<InternalPoint, 8> points;
  for (uint8_t ch = 0; ch < 8; ++ch) {
    const ProcessedPeak& pu = peaks[ch];
    const ProcessedPeak& pd = peaks[8 + ch];
    float fu = pu.beat_frequency_hz, fd = pd.beat_frequency_hz;
    uint8_t st;
    // A block mismatch outranks the frequency order, which outranks the peaks' own statuses. A
    // failed up peak is reported before a failed down peak, and the point is valid only if both
    // are.
    if (block_status != 0) {
      st = block_status;
    } else if (fu == fd) {
      st = status::kEqualFrequencies;
    } else if (fu < fd) {
      st = status::kUpBelowDown;
    } else {
      st = pu.status != status::kValid ? pu.status : pd.status;
    }
    InternalPoint& p = points[ch];
    p.status = st;
    p.pairing_kind = 1;
    p.azimuth_index = az_index;
    p.elevation_index = beam_index(elevation_base, ch);
    p.azimuth_rad = geometry.azimuth_rad;
    p.elevation_rad = elevation_of_beam(p.elevation_index, ctx.params.elevation_fov_rad);
    // The difference of the beat frequencies gives range and their sum gives velocity. With fu =
    // 1.5 MHz, fd = 0.5 MHz and 1 GHz bandwidth, the raw range is about 1.228 m and the raw
    // velocity 0.775 m/s.
    p.range_m = raw_range(fu, fd, ctx.bandwidth_hz) - ctx.calibration.datum_delta_x_m;
    p.radial_velocity_mps = radial_velocity(fu, fd) - geometry.velocity_correction.value_or(0.0f);
    check_and_measure(p, ch, geometry, ctx.params, pu.power + pd.power, pu.noise + pd.noise,
                      ctx.calibration);
  }
  // Converted for all eight together once the loop has filled in their linear values.
  reflectance_to_db(points.data(), points.size());
  return points;
}

}  // namespace orvane::pipeline
