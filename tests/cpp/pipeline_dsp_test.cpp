/*
 * Checks the steps that turn raw FFT peaks into points with range, velocity and angles, from the
 * plain arithmetic up to a whole block of eight channels. A raw peak becomes a signed beat
 * frequency with a status, an up and a down peak combine into one point, and geometry shared by
 * the block supplies the azimuth and a velocity correction read from the mirror table. The tests
 * share no state, since default_params builds a new parameter set for each caller. Many
 * expectations are exact status codes, so the order of checks inside the code is part of what is
 * tested.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/dsp/mirror_velocity.h"
#include "pipeline/dsp/point_generation.h"
#include "support/log_capture.h"

namespace orvane::pipeline {
namespace {

using protocol::PeakRecord;
using protocol::PeaksMessage;

// ---- Mirror-velocity table ---------------------------------------------------------------------

TEST(MirrorVelocityLut, TenFpsFortyFiveDegrees) {
  // One encoder count is 0.002° of optical angle, so a 45° field centred on 0 reaches 22.5 / 0.002
  // counts to either side and start mirrors end.
  auto lut = MirrorVelocityLut::build_from_params(10.0f, 45.0f, 0.0f);
  ASSERT_TRUE(lut) << lut.error().message();
  EXPECT_EQ(lut->start(), -11249);  // 22.5 / 0.002 in single precision truncates to 11249
  EXPECT_EQ(lut->end(), 11249);
  ASSERT_EQ(lut->turnaround().size(), 684u);  // entries 0 … 683
  // 2 × 11249 / 2744 is about 8.199, and 8.199 × 0.002 × 30500 gives the 500.14 expected two lines
  // down.
  double e = 2.0 * 11249 / 2744;
  EXPECT_NEAR(lut->steady_velocity(), e * 0.002 * 30500, 1e-3);
  EXPECT_NEAR(lut->steady_velocity(), 500.14f, 0.01f);

  // Steady inside the edges (inclusive), turnaround beyond, nothing past the table.
  EXPECT_EQ(lut->velocity(-11249, 1), lut->steady_velocity());
  // The second argument only sets the sign: 1 gives a positive velocity, 0 a negative one. Beyond
  // an edge the table is indexed by the distance past that edge, so both sides share one set of
  // entries.
  EXPECT_EQ(lut->velocity(11249, 0), -lut->steady_velocity());
  EXPECT_EQ(lut->velocity(0, 1), lut->steady_velocity());
  EXPECT_EQ(lut->velocity(11249 + 100, 1), lut->turnaround()[100]);
  EXPECT_EQ(lut->velocity(-11249 - 100, 0), -lut->turnaround()[100]);
  EXPECT_EQ(lut->velocity(11249 + 683, 1), lut->turnaround()[683]);
  EXPECT_EQ(lut->velocity(11249 + 684, 1), std::nullopt);
  EXPECT_EQ(lut->velocity(-11249 - 684, 0), std::nullopt);

  // The mirror decelerates monotonically to rest at the far end of the turnaround.
  auto t = lut->turnaround();
  // Equal neighbours are allowed; only a rise towards the far end fails.
  for (size_t i = 1; i < t.size(); ++i) ASSERT_LE(t[i], t[i - 1]) << i;
  EXPECT_NEAR(t.back(), 0.0f, 1.0f);
  // The steady sweep must pass into the turnaround without a jump: the first step may lose less
  // than 1 %.
  EXPECT_GT(t[1], 0.99f * t[0]);
}

// The same settings go through both entry points. build_from_params returns the error, while build
// turns it into a zero table and a single log line that ends with the same message.
TEST(MirrorVelocityLut, UnmodellableSettingsFallBackToZero) {
  struct Case {
    float fps, hfov, center;
    std::string error;
  };
  // The neighbouring rates 100 and 101 fps stop at different checks: the first leaves no linear
  // steps, the second makes the turnaround longer than the sweep. In the third row the edges are
  // 15 ± 50, and only the upper one, 65°, passes the 60° limit.
  std::vector<Case> cases = {
      {100, 45, 0, "linear_steps (0) must be ≥ 2 — fps too high or turnaround too long"},
      {101, 45, 0,
       "turnaround_steps exceeds sweep_steps — fps too high for configured turnaround time"},
      {10, 100, 15,
       "FOV out of physical mirror range: [-35.00, 65.00] deg optical (center=15.00, "
       "hfov=100.00) — both edges must be within ±60 deg"},
      {10, 0, 0, "hfov_deg must be positive, got 0"},
      {0, 45, 0, "fps must be positive, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto lut = MirrorVelocityLut::build_from_params(c.fps, c.hfov, c.center);
    ASSERT_FALSE(lut);
    EXPECT_EQ(lut.error().message(), c.error);

    sensor::SensorState state;
    state.sdl.frame_rate = c.fps;
    state.sdl.hfov = c.hfov;
    state.sdl.hfov_center = c.center;
    testing::LogCapture capture;
    EXPECT_TRUE(MirrorVelocityLut::build(state).is_zero());
    EXPECT_EQ(capture.count("MirrorVelocityLut::build failed, using a zero-velocity LUT (no "
                            "mirror-motion Doppler correction): " +
                            c.error),
              1u);
  }

  // A width of 0 is not enough to make the fallback silent, since the row with 10 fps and width 0
  // above logs its failure. At 900 fps with width 0 the zero table comes back without a log line.
  sensor::SensorState linescan;
  linescan.sdl.frame_rate = 900.0f;
  linescan.sdl.hfov = 0.0f;
  testing::LogCapture quiet;
  MirrorVelocityLut zero = MirrorVelocityLut::build(linescan);
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(zero.velocity(0, 1), std::nullopt);
  EXPECT_TRUE(quiet.lines().empty());
}

// ---- Peaks -------------------------------------------------------------------------------------

DspParams default_params() {
  // EXPECT is used because a fatal gtest assertion returns without a value, which a function
  // returning DspParams cannot do.
  auto p = resolve_dsp_params(config::DspConfig{}, config::BoundsConfig{});
  EXPECT_TRUE(p);
  return *p;
}

TEST(ProcessPeak, StatusesFrequenciesAndInterpolation) {
  DspParams params = default_params();
  // With the gate off, kLowSnr cannot take the place of the statuses listed below.
  params.snr_gate_enabled = false;
  struct Case {
    std::string name;
    PeakRecord raw;
    uint8_t status;
    float frequency_hz;
  };
  // Bins from 2048 up stand for bin − 4096: bin 2048 is −2048 × 61.035 kHz = −125 MHz, while bin
  // 2047 is +124.939 MHz. A rejected peak still reports the frequency of its integer bin, but a
  // bin outside the FFT reports 0. If a peak is both flat and outside, the flat-top status wins.
  std::vector<Case> cases = {
      {"bin 2048 is the most negative", {768, 2048, 100, 1000, 100}, status::kValid, -125e6f},
      {"bin 2047 is the most positive", {768, 2047, 100, 1000, 100}, status::kValid, 124.939e6f},
      {"flat top: integer bin",
       {768, 100, 1000, 1000, 1000},
       status::kNoInterpolation,
       100 * kBinWidthHz},
      {"no detection", {768, 100, 1, 0, 1}, status::kNoDetection, 100 * kBinWidthHz},
      {"zero noise", {0, 100, 100, 1000, 100}, status::kZeroNoise, 100 * kBinWidthHz},
      {"DC", {768, 1, 100, 1000, 100}, status::kDcBin, kBinWidthHz},
      {"bin outside the FFT", {768, 5000, 100, 1000, 100}, status::kBadFrequency, 0},
      {"outside and flat keeps 6", {768, 5000, 1000, 1000, 1000}, status::kNoInterpolation, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessedPeak p = process_peak(c.raw, params);
    EXPECT_EQ(p.status, c.status);
    // The margin of 1 kHz is under 2 % of a bin, so a result that is one bin off cannot pass.
    EXPECT_NEAR(p.beat_frequency_hz, c.frequency_hz, 1e3f);
    EXPECT_FLOAT_EQ(p.noise, c.raw.noise_mean_estimate / 768.0f);
  }

  // An asymmetric peak moves towards its larger neighbour and gains power.
  ProcessedPeak skewed = process_peak({768, 100, 800, 1000, 200}, params);
  // The lower side bin holds 800 against 200 in the upper one, so the estimate must land between
  // bins 99 and 100.
  EXPECT_GT(skewed.beat_frequency_hz, 99 * kBinWidthHz);
  EXPECT_LT(skewed.beat_frequency_hz, 100 * kBinWidthHz);
  EXPECT_GT(skewed.power, 1000.0f);

  // The upper limit is exclusive, so 4096 is the first value refused.
  auto err = bin_to_frequency(4096.0f);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "Frequency bin 4096 outside valid range [0, 4096) for Complex FFT");
}

TEST(ProcessPeak, SnrGateFollowsTheSlopedThreshold) {
  DspParams params = default_params();  // 13 dB, floor 10 dB, 6e-7 dB/Hz
  // A symmetric peak keeps power C. Bin 16 ≈ 0.98 MHz (threshold ≈ 12.41 dB), bin 164
  // ≈ 10 MHz (floor 10 dB).
  auto peak = [&](uint16_t bin, float snr_db) {  // noise 10, symmetric peak of that SNR
    // The threshold 13 − 6e-7 × f reaches its 10 dB floor at 5 MHz, near bin 82, so bin 16 tests
    // the slope and bin 164 the floor. The cast to an integer takes about 0.03 dB at most from the
    // requested SNR, too little to move a probe across its threshold.
    auto c = static_cast<uint32_t>(10.0f * std::pow(10.0f, snr_db / 10.0f));
    return process_peak({7680, bin, c / 2, c, c / 2}, params).status;
  };
  EXPECT_EQ(peak(16, 12.3f), status::kLowSnr);
  EXPECT_EQ(peak(16, 12.6f), status::kValid);
  EXPECT_EQ(peak(164, 9.9f), status::kLowSnr);
  EXPECT_EQ(peak(164, 10.2f), status::kValid);
}

TEST(ProcessPeak, ApproximateDecibelsKeepTheirBoundAndGateDecisionsStayExact) {
  // Every 7th mantissa at a spread of exponents, subnormal to near-infinite magnitudes.
  float worst = 0.0f;
  for (int exponent : {-126, -60, -20, -3, -1, 0, 1, 5, 13, 40, 90, 127}) {
    for (uint32_t m = 0; m < (1u << 23); m += 7) {
      // With m below 2^23 the sum 1 + m / 2^23 is exact in a float and ldexp only changes the
      // exponent, so x adds no rounding of its own to the measured error.
      float x = std::ldexp(1.0f + static_cast<float>(m) / static_cast<float>(1u << 23), exponent);
      auto approx = approx_db(x);
      ASSERT_TRUE(approx.has_value()) << x;
      worst = std::max(worst, std::abs(*approx - 10.0f * std::log10(x)));
    }
  }
  EXPECT_LE(worst, kApproxDbMaxError);
  // For these inputs approx_db gives no estimate, so a caller must be ready to decide without one.
  for (float x : {0.0f, -1.0f, 1e-45f, INFINITY, NAN}) EXPECT_FALSE(approx_db(x)) << x;

  // At the threshold itself and one step either side the gate decides as the exact expression
  // does (the approximation cannot tell these apart and must fall back).
  for (float x : {1.0f, 1.7f, 10.0f, 19.95f, 1234.5f, 3.0e7f}) {
    const float exact = 10.0f * std::log10(x);
    for (float threshold :
         {exact, std::nextafter(exact, -INFINITY), std::nextafter(exact, INFINITY)}) {
      // The comparison is strict: at the exact value the answer is false, and one float step below
      // it the answer turns true.
      EXPECT_EQ(db_above(x, threshold), exact > threshold) << x << " " << threshold;
    }
    EXPECT_TRUE(db_above(x, exact - 1.0f));
    EXPECT_FALSE(db_above(x, exact + 1.0f));
  }
  // approx_db has no value for infinity, yet the strict rule still holds: infinity is not above
  // itself but is above a finite threshold.
  EXPECT_FALSE(db_above(INFINITY, INFINITY));
  EXPECT_TRUE(db_above(INFINITY, 1e30f));
}

// ---- Geometry ----------------------------------------------------------------------------------

TEST(PointArithmetic, RangeVelocityAnglesAndIndices) {
  // Equal and opposite beats cancel in the velocity and leave pure range, while 1 MHz in both
  // ramps gives 0.775 m/s.
  EXPECT_NEAR(raw_range(20e6f, -20e6f, 1e9f), 49.117993f, 1e-4f);
  EXPECT_FLOAT_EQ(radial_velocity(20e6f, -20e6f), 0.0f);
  EXPECT_NEAR(radial_velocity(1e6f, 1e6f), 0.775f, 1e-6f);
  // Beam 0 is the top of the field and beam 254 the bottom, at plus and minus half of the 0.4 rad.
  EXPECT_FLOAT_EQ(elevation_of_beam(254, 0.4f), -0.2f);
  EXPECT_FLOAT_EQ(elevation_of_beam(0, 0.4f), 0.2f);
  EXPECT_EQ(beam_index(30, 7), 254);
  // A column is 32 ramps wide, so 1024 ramps make columns 0 to 31. Direction 1 counts them
  // backwards, which is why ramp 0 lands in column 31. Ramp 2000 is clamped to the last column
  // before this reversal and so gives 0.
  EXPECT_EQ(azimuth_index(0, 1, 1024), 31);
  EXPECT_EQ(azimuth_index(1023, 1, 1024), 0);
  EXPECT_EQ(azimuth_index(0, 0, 1024), 0);
  EXPECT_EQ(azimuth_index(1023, 0, 1024), 31);
  EXPECT_EQ(azimuth_index(2000, 1, 1024), 0);  // beyond the frame: clamped

  sensor::CalibrationState cal;
  cal.encoder_azimuth_offset = 1000;
  EXPECT_FLOAT_EQ(azimuth_of_encoder(1000, cal), 0.0f);
  // 11000 − 1000 = 10000 counts are 10° of mirror angle, and reflection doubles that for the beam.
  // The eccentricity below is added in degrees before the doubling.
  EXPECT_NEAR(azimuth_of_encoder(11000, cal), 2 * 10.0f * kDegToRad, 1e-6f);
  cal.encoder_eccentricity_coeffs = {0.5f, 0, 0, 0, 0, 0};
  EXPECT_NEAR(azimuth_of_encoder(1000, cal), 2 * 0.5f * kDegToRad, 1e-6f);
}

TEST(BlockGeometry, MirrorCorrectionFollowsDirectionAndFactor) {
  DspParams params = default_params();
  sensor::CalibrationState cal;
  auto lut = MirrorVelocityLut::build_from_params(10.0f, 45.0f, 0.0f);
  ASSERT_TRUE(lut);
  MirrorBiasPair bias;  // no calibration: bias 0, default offset
  // Count 2000 lies inside the ±11249 edges, so both directions read the same steady speed with
  // opposite signs.
  auto ccw = BlockGeometry::compute(2000, 1, params, cal, *lut, bias);
  auto cw = BlockGeometry::compute(2000, 0, params, cal, *lut, bias);
  ASSERT_TRUE(ccw.velocity_correction && cw.velocity_correction);
  EXPECT_NE(*ccw.velocity_correction, 0.0f);
  EXPECT_FLOAT_EQ(*ccw.velocity_correction, -*cw.velocity_correction);

  params.vel_corr_factor = 2.0f;
  EXPECT_FLOAT_EQ(*BlockGeometry::compute(2000, 1, params, cal, *lut, bias).velocity_correction,
                  2.0f * *ccw.velocity_correction);
  // A factor that is zero or not finite gives no correction at all, so NaN or infinity never
  // becomes a correction value.
  for (float factor : {0.0f, NAN, INFINITY}) {
    params.vel_corr_factor = factor;
    EXPECT_FALSE(BlockGeometry::compute(2000, 1, params, cal, *lut, bias).velocity_correction);
  }
  params.vel_corr_factor = 1.0f;
  EXPECT_FALSE(BlockGeometry::compute(2000, 1, params, cal, MirrorVelocityLut::zero(), bias)
                   .velocity_correction);
  EXPECT_FALSE(  // past the turnaround table
      BlockGeometry::compute(11249 + 700, 1, params, cal, *lut, bias).velocity_correction);

  sensor::CalibrationState offset_cal;
  offset_cal.doppler_calibration_mirror_offset = 0.001f;
  offset_cal.doppler_calibration_mirror_bias = 0.25f;
  auto pair = MirrorBiasPair::from_calibration(offset_cal);
  // The calibrated offset is subtracted from the built-in one, giving −0.012384419, while the bias
  // is taken over as it stands.
  EXPECT_FLOAT_EQ(pair.offset, -0.011384419f - 0.001f);
  EXPECT_FLOAT_EQ(pair.bias, 0.25f);
}

TEST(FinalizePoint, ChecksInOrder) {
  sensor::CalibrationState cal;
  cal.datum_delta_x_m = 0.5f;
  DspParams p = default_params();
  p.range_min = {true, 1.0f};
  p.range_max = {true, 100.0f};
  p.doppler_max = {true, 10.0f};
  p.azimuth_max = {true, 0.1f};
  p.elevation_min = {true, -0.2f};
  BlockGeometry geo;
  struct Case {
    std::string name;
    uint8_t status_in;
    float range, velocity;
    BlockGeometry geometry;
    uint8_t status;
  };
  // Only 0 and 1 name a mirror direction, so 2 must be rejected.
  BlockGeometry bad_toggle = geo;
  bad_toggle.frame_start_toggle = 2;
  BlockGeometry bad_azimuth = geo;
  bad_azimuth.azimuth_valid = false;
  BlockGeometry wide = geo;
  wide.azimuth_rad = 0.2f;
  // The first failing check decides the status, and some rows break two rules to pin the order. A
  // bad incoming status comes before the range checks. The bounds see the range after the datum
  // shift: 1.4 − 0.5 = 0.9 is below the minimum of 1, although 1.4 alone would pass.
  std::vector<Case> cases = {
      {"valid", 1, 20, 1, geo, 1},
      {"zero range", 1, 0, 1, geo, 12},
      {"NaN range", 1, NAN, 1, geo, 12},
      {"negative range", 1, -3, 1, geo, 13},
      {"incoming status kept", 14, -3, 1, geo, 14},
      {"toggle", 1, 20, 1, bad_toggle, 10},
      {"azimuth", 1, 20, 1, bad_azimuth, 20},
      {"range bound after datum", 1, 1.4f, 1, geo, 17},
      {"range beats doppler", 1, 200, 50, geo, 17},
      {"doppler", 1, 20, 50, geo, 18},
      {"azimuth bound", 1, 20, 1, wide, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InternalPoint pt = finalize_point(0, 3, 0, c.geometry, 1, c.status_in, p, 10, 1, 10, 1, c.range,
                                      c.velocity, cal);
    EXPECT_EQ(pt.status, c.status);
    // Rejected points keep their azimuth index too.
    EXPECT_EQ(pt.azimuth_index, 3);
  }
  p.elevation_min = {true, -0.2f};
  p.elevation_fov_rad = 0.5f;  // beam 254 at −0.25 rad
  // Channel 7 with offset 30 is beam 30 + 32 × 7 = 254, which falls below the elevation minimum of
  // −0.2 rad.
  EXPECT_EQ(finalize_point(7, 0, 30, geo, 1, 1, p, 10, 1, 10, 1, 20, 1, cal).status, 16);

  // SNR and reflectance: r² × SNR without polynomial, polynomial form otherwise.
  DspParams open = default_params();
  sensor::CalibrationState flat;
  flat.reflectance_poly_coeffs = {0, 0, 0, 0};
  // The SNR is the summed power over the summed noise: (30 + 10) / (1 + 1) = 20. With all
  // coefficients zero the reflectance is 10² × 20 = 2000, about 33 dB.
  InternalPoint a = finalize_point(0, 0, 0, geo, 1, 1, open, 30, 1, 10, 1, 10, 0, flat);
  EXPECT_FLOAT_EQ(a.snr_linear, 20.0f);
  EXPECT_NEAR(a.reflectance_db, 10 * std::log10(100.0f * 20.0f), 1e-4f);
  sensor::CalibrationState poly;
  poly.reflectance_poly_coeffs = {0, 0, 1, 0};  // P(r) = r²
  poly.reflectance_channel_scales[2] = 0.5f;    // channel 3
  // P(10) = 100, so the ratio is 20 / 100 × 0.8 / 0.5 = 0.32, about −4.95 dB. Channel 3 reads
  // entry 2 of the scales, so the index is one less than the channel.
  InternalPoint b = finalize_point(3, 0, 0, geo, 1, 1, open, 30, 1, 10, 1, 10, 0, poly);
  EXPECT_NEAR(b.reflectance_db, 10 * std::log10(20.0f / 100.0f * 0.8f / 0.5f), 1e-4f);
  // Zero noise on both ramps must give an SNR of 0, not a division by zero, and the logarithm of
  // that 0 is minus infinity.
  InternalPoint no_noise = finalize_point(0, 0, 0, geo, 1, 1, open, 30, 0, 10, 0, 10, 0, flat);
  EXPECT_EQ(no_noise.snr_linear, 0.0f);
  EXPECT_EQ(no_noise.reflectance_db, -INFINITY);
  poly.reflectance_poly_coeffs = {-1, 0, 0, 0};
  // P(r) = −1 would put a negative number into the logarithm, so a point that came in valid leaves
  // with status 20.
  EXPECT_EQ(finalize_point(0, 0, 0, geo, 1, 1, open, 30, 1, 10, 1, 10, 0, poly).status, 20);
}

// ---- Direct pairs ------------------------------------------------------------------------------

PeaksMessage ramp(uint16_t count, uint8_t segment, uint16_t bin) {
  // The side bins are equal, so the frequency stays on the integer bin. A power of 100000 over a
  // noise of 768 / 768 = 1 is 50 dB, far above the SNR gate.
  PeaksMessage m;
  m.set_ramp_count(count);
  m.set_laser_waveform_segment(segment);
  m.set_switch_setting(3);
  m.set_mirror_encoder_count_latched(100);
  for (size_t ch = 0; ch < 8; ++ch) m.set_peak(ch, {768, bin, 5000, 100000, 5000});
  return m;
}

TEST(ProcessPeakPair, BlockChecksThenPerChannelPoints) {
  DspParams params = default_params();
  sensor::CalibrationState cal;
  MirrorVelocityLut lut = MirrorVelocityLut::zero();
  PointContext ctx{params, cal, lut, MirrorBiasPair{}, 1e9f, 1024};

  // A direct pair is segment 0 followed by segment 1 on the next ramp count, with equal switch and
  // encoder values. Bin 4096 − 200 stands for −200.
  auto points = process_peak_pair(ramp(64, 0, 300), ramp(65, 1, 4096 - 200), ctx);
  float fu = 300 * kBinWidthHz, fd = 200 * -kBinWidthHz;
  for (uint8_t ch = 0; ch < 8; ++ch) {
    SCOPED_TRACE(ch);
    EXPECT_EQ(points[ch].status, status::kValid);
    EXPECT_EQ(points[ch].pairing_kind, 1);
    EXPECT_EQ(points[ch].azimuth_index, 2);
    // The beam comes from the switch setting, 2 × 3 + 32 × channel; ramp count 64 would have given
    // 0 in place of 6.
    EXPECT_EQ(points[ch].elevation_index, 6 + 32 * ch);
    EXPECT_NEAR(points[ch].range_m, raw_range(fu, fd, 1e9f), 1e-3f);
    EXPECT_NEAR(points[ch].radial_velocity_mps, radial_velocity(fu, fd), 1e-4f);
    EXPECT_NEAR(points[ch].snr_linear, 100000.0f, 1.0f);  // (2 × power) / (2 × noise 1)
  }

  struct Case {
    std::string name;
    PeaksMessage up, down;
    uint8_t status;
  };
  PeaksMessage other_switch = ramp(65, 1, 3896);
  other_switch.set_switch_setting(4);
  PeaksMessage other_encoder = ramp(65, 1, 3896);
  other_encoder.set_mirror_encoder_count_latched(101);
  // A mismatch between the two messages marks all eight points alike. The first row breaks both
  // the segment and the ramp count rule, which fixes the segment check as the earlier one. The
  // last two rows depend on the peaks' frequencies and agree across channels only because ramp
  // fills them equally.
  std::vector<Case> cases = {
      {"segments", ramp(64, 1, 300), ramp(66, 1, 3896), status::kSegmentMismatch},
      {"ramp counts", ramp(64, 0, 300), ramp(66, 1, 3896), status::kRampCountMismatch},
      {"switch", ramp(64, 0, 300), other_switch, status::kSwitchMismatch},
      {"encoder", ramp(64, 0, 300), other_encoder, status::kEncoderMismatch},
      {"up below down", ramp(64, 0, 100), ramp(65, 1, 300), status::kUpBelowDown},
      {"equal", ramp(64, 0, 300), ramp(65, 1, 300), status::kEqualFrequencies},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const InternalPoint& pt : process_peak_pair(c.up, c.down, ctx)) {
      EXPECT_EQ(pt.status, c.status);
    }
  }
}

TEST(ResolveDspParams, ConvertsBoundsAndRejectsInvalidConfig) {
  config::BoundsConfig bounds;
  bounds.azimuth_deg_min = -30.0f;
  bounds.range_max = 200.0f;
  config::DspConfig config;
  config.bandwidth_hz = 2e9f;
  auto p = resolve_dsp_params(config, bounds);
  ASSERT_TRUE(p);
  // A bound is active only if it was set: the minimum is enabled and converted to radians, the
  // unset maximum stays off.
  EXPECT_TRUE(p->azimuth_min.enabled);
  EXPECT_FLOAT_EQ(p->azimuth_min.value, -30.0f * kDegToRad);
  EXPECT_FALSE(p->azimuth_max.enabled);
  EXPECT_FLOAT_EQ(p->range_max.value, 200.0f);
  EXPECT_TRUE(p->bandwidth_override);
  sensor::SensorState state;
  state.sdl.ramp_bandwidth = 6.0f;
  // A bandwidth in the config wins over the one the sensor reports. Without it the sensor's 6.0 is
  // read as GHz and becomes 6e9 Hz.
  EXPECT_FLOAT_EQ(effective_bandwidth_hz(*p, state), 2e9f);
  EXPECT_FLOAT_EQ(effective_bandwidth_hz(default_params(), state), 6e9f);

  // The limits are exclusive, so 180 itself is refused.
  config.elevation_fov_deg = 180.0f;
  auto bad = resolve_dsp_params(config, bounds);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid elevation_fov_deg 180. Must be in range (0, 180)");
}

}  // namespace
}  // namespace orvane::pipeline
