// The vector point arithmetic (process_peaks, the batched reflectance_to_db) against the scalar
// reference (process_peak, reflectance_to_db of one point), lane by lane, on random inputs and on
// the emulator's streams.
//
// The lane arithmetic and the whole pipeline run once for every instruction set that is compiled
// in and that this processor (or its emulator) runs, named in the test (AVX2 and AVX3 on x86-64,
// NEON and SVE on Arm, EMU128 everywhere), not only for the one the library would choose: the
// chosen set differs from machine to machine.
//
// Every float field must lie within a relative 1e-6 of the reference; every status must be the
// same, except where the quantity a status compares lies within that bound of its threshold
// (the interpolation offset against 0.5, the SNR against the gate): such peaks are counted and
// may be a handful at most.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/dsp/point_lanes.h"
#include "pipeline/points_pipeline.h"
#include "protocol/packet.h"
#include "sim/halvex_sim_config.h"
#include "support/sim_stream.h"

namespace orvane::pipeline {
namespace {

constexpr double kBound = 1e-6;

// Relative difference, 0 for two equal values (infinities and zeros included) and for two NaNs.
double relative_error(float a, float b) {
  if (a == b || (std::isnan(a) && std::isnan(b))) return 0.0;
  if (!std::isfinite(a) || !std::isfinite(b)) return std::numeric_limits<double>::infinity();
  return std::abs(double{a} - double{b}) / std::max(std::abs(double{a}), std::abs(double{b}));
}

bool near_threshold(double value, double threshold) {
  return std::abs(value - threshold) <= kBound * std::max(std::abs(threshold), std::abs(value));
}

// Whether a status difference of this peak is one the bound allows: the reference's
// interpolation offset lies within the bound of 0.5, or its SNR within the bound of the gate.
bool on_a_threshold(const protocol::PeakRecord& raw, const ProcessedPeak& ref,
                    const DspParams& params) {
  const float l = static_cast<float>(raw.left_bin_power);
  const float c = static_cast<float>(raw.center_bin_power);
  const float r = static_cast<float>(raw.right_bin_power);
  const double d = 0.5 * std::log(double{l} / r) / std::log(double{l} / c * (double{r} / c));
  if (near_threshold(std::abs(d), 0.5)) return true;
  if (ref.noise > 0 && ref.power > 0) {
    const double db = 10.0 * std::log10(double{ref.power} / ref.noise);
    const double threshold =
        std::max(double{params.snr_max_db} -
                     std::abs(double{ref.beat_frequency_hz}) * params.snr_slope_db_per_hz,
                 double{params.snr_min_db});
    if (near_threshold(db, threshold)) return true;
  }
  return false;
}

bool same_bits(const ProcessedPeak& a, const ProcessedPeak& b) {
  return a.status == b.status &&
         std::bit_cast<uint32_t>(a.beat_frequency_hz) ==
             std::bit_cast<uint32_t>(b.beat_frequency_hz) &&
         std::bit_cast<uint32_t>(a.power) == std::bit_cast<uint32_t>(b.power) &&
         std::bit_cast<uint32_t>(a.noise) == std::bit_cast<uint32_t>(b.noise);
}

struct Comparison {
  size_t peaks = 0;
  size_t bit_identical = 0;
  size_t status_on_threshold = 0;  // differing statuses the bound allows
  size_t status_wrong = 0;         // differing statuses it does not
  double worst = 0.0;              // largest relative error of any float field

  // Compares both ways in: process_peaks (records) and process_ramp_peaks (the records of an up
  // and a down message, read from their bytes), which must agree with each other bit for bit.
  void add(const std::vector<protocol::PeakRecord>& raw, const DspParams& params) {
    for (size_t first = 0; first < raw.size(); first += 16) {
      const size_t n = std::min<size_t>(16, raw.size() - first);
      ProcessedPeak vec[16];
      process_peaks(raw.data() + first, n, params, vec);
      if (n == 16) {
        protocol::PeaksMessage up, down;
        for (size_t ch = 0; ch < 8; ++ch) {
          up.set_peak(ch, raw[first + ch]);
          down.set_peak(ch, raw[first + 8 + ch]);
        }
        ProcessedPeak ramps[16];
        process_ramp_peaks(&up, &down, params, ramps);
        for (size_t i = 0; i < 16; ++i) {
          EXPECT_TRUE(same_bits(ramps[i], vec[i]))
              << "peak " << first + i << ": process_ramp_peaks differs from process_peaks";
        }
      }
      for (size_t i = 0; i < n; ++i) {
        const ProcessedPeak ref = process_peak(raw[first + i], params);
        const ProcessedPeak& v = vec[i];
        ++peaks;
        bit_identical += same_bits(ref, v);
        if (ref.status != v.status) {
          if (on_a_threshold(raw[first + i], ref, params)) {
            ++status_on_threshold;
          } else if (++status_wrong <= 5) {
            const auto& p = raw[first + i];
            ADD_FAILURE() << "status " << int{v.status} << " instead of " << int{ref.status}
                          << " for noise " << p.noise_mean_estimate << ", bin " << p.frequency_bin
                          << ", L C R " << p.left_bin_power << " " << p.center_bin_power << " "
                          << p.right_bin_power;
          }
          continue;  // a different branch: the fields need not agree
        }
        for (auto [a, b] : {std::pair{ref.beat_frequency_hz, v.beat_frequency_hz},
                            std::pair{ref.power, v.power}, std::pair{ref.noise, v.noise}}) {
          worst = std::max(worst, relative_error(a, b));
        }
      }
    }
  }

  void report(const char* what) const {
    std::printf(
        "%s: %zu peaks, %zu bit-identical, worst relative error %.3g, statuses differing on a "
        "threshold %zu, elsewhere %zu\n",
        what, peaks, bit_identical, worst, status_on_threshold, status_wrong);
    EXPECT_LE(worst, kBound) << what;
    EXPECT_EQ(status_wrong, 0u) << what;
    EXPECT_LE(status_on_threshold, 5u) << what;
  }
};

// Runs the test with dispatch limited to one instruction set (and the scalar fallback).
class VectorTarget : public ::testing::TestWithParam<int64_t> {
 protected:
  void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam()); }
  void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

INSTANTIATE_TEST_SUITE_P(VectorArithmetic, VectorTarget,
                         ::testing::ValuesIn(hwy::SupportedAndGeneratedTargets()),
                         [](const ::testing::TestParamInfo<int64_t>& param_info) {
                           std::string name = hwy::TargetName(param_info.param);
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Without this the other cases could pass on one instruction set, tested again and again.
TEST_P(VectorTarget, DispatchesToIt) {
  EXPECT_STREQ(simd_target_name(), hwy::TargetName(GetParam()));
}

DspParams gate_params(bool enabled) {
  DspParams p;
  p.snr_gate_enabled = enabled;
  return p;
}

TEST_P(VectorTarget, PeaksMatchTheScalarReferenceOnRandomInputs) {
  std::mt19937 rng(27);
  auto u32 = [&](uint32_t hi) { return std::uniform_int_distribution<uint32_t>(0, hi)(rng); };
  std::vector<protocol::PeakRecord> raw;
  // Shaped peaks (a centre above both sides) over the whole range of powers and bins; any
  // three powers; and records with zeros, DC bins and bins past the FFT.
  for (int i = 0; i < 100'000; ++i) {
    protocol::PeakRecord p;
    p.noise_mean_estimate = static_cast<uint16_t>(u32(65535));
    p.frequency_bin = static_cast<uint16_t>(u32(4095));
    const uint32_t scale = 1u << u32(31);
    p.center_bin_power = scale + u32(scale - 1);
    p.left_bin_power = u32(p.center_bin_power);
    p.right_bin_power = u32(p.center_bin_power);
    switch (i % 8) {
      case 5:
        p.left_bin_power = u32(0xffffffffu);
        p.right_bin_power = u32(0xffffffffu);
        p.center_bin_power = u32(0xffffffffu);
        break;
      case 6:
        p.left_bin_power = u32(3);
        p.right_bin_power = u32(3);
        p.center_bin_power = u32(3);
        p.noise_mean_estimate = static_cast<uint16_t>(u32(2));
        p.frequency_bin = static_cast<uint16_t>(u32(3));
        break;
      case 7:
        p.frequency_bin = static_cast<uint16_t>(4090 + u32(65535 - 4090));
        break;
      default:
        break;
    }
    raw.push_back(p);
  }
  raw.push_back({768, 100, 1000, 1000, 1000});  // L = C = R: no interpolation

  // The gate with the defaults, off, and steep enough that its threshold sweeps the peaks' SNRs.
  DspParams steep;
  steep.snr_max_db = 60.0f;
  steep.snr_min_db = -20.0f;
  steep.snr_slope_db_per_hz = 6.0e-7f;
  for (const auto& [name, params] : {std::pair{"random, gate on", gate_params(true)},
                                     std::pair{"random, gate off", gate_params(false)},
                                     std::pair{"random, steep gate", steep}}) {
    Comparison c;
    c.add(raw, params);
    c.report(name);
  }
}

TEST_P(VectorTarget, PeaksMatchTheScalarReferenceOnTheEmulatorsStreams) {
  for (const auto& [name, scene] : {std::pair{"emulator room", sim::Scene::room()},
                                    std::pair{"emulator wall at 20 m", sim::Scene::wall(20.0)}}) {
    sim::HalvexSimConfig sc;
    sc.initial_state = protocol::SdlState::PointCloud;
    sc.scene = scene;
    const testing::SimStream stream = testing::synthesize_stream(sc, 3);
    std::vector<protocol::PeakRecord> raw;
    for (const auto& batch : stream.batches) {
      for (const auto& message : batch) {
        if (const auto* peaks = std::get_if<protocol::PeaksMessage>(&message)) {
          for (size_t ch = 0; ch < 8; ++ch) raw.push_back(peaks->peak(ch));
        }
      }
    }
    ASSERT_GT(raw.size(), 100'000u);
    Comparison c;
    c.add(raw, gate_params(true));
    c.report(name);
  }
}

// Every frame of the emulator's stream through the whole pipeline, once with the reference
// arithmetic and once with the vector one.
std::vector<frame::PointDataWrapper> pipeline_points(const testing::SimStream& stream,
                                                     bool reference) {
  use_scalar_reference(reference);
  PointsPipelineSettings settings = PointsPipelineSettings::from_config(config::HalvexConfig{});
  settings.frame_assembler.filter_invalid_points = false;
  auto pipeline = PointsPipeline::create(settings, nullptr);
  EXPECT_TRUE(pipeline);
  auto subscription = (*pipeline)->subscribe(16);
  std::vector<frame::PointDataWrapper> points;
  for (const ReceiverBatch& b : stream.batches) {
    (*pipeline)->process_batch(b);
    while (auto f = subscription->try_recv()) {
      points.insert(points.end(), (*f)->points.begin(), (*f)->points.end());
    }
  }
  use_scalar_reference(false);
  return points;
}

TEST_P(VectorTarget, FramesMatchTheScalarReferenceOnTheEmulatorsStreams) {
  for (const auto& [name, scene] :
       {std::pair{"room", sim::Scene::room()}, std::pair{"wall at 20 m", sim::Scene::wall(20.0)}}) {
    sim::HalvexSimConfig sc;
    sc.initial_state = protocol::SdlState::PointCloud;
    sc.scene = scene;
    const testing::SimStream stream = testing::synthesize_stream(sc, 4);
    const auto ref = pipeline_points(stream, true);
    const auto vec = pipeline_points(stream, false);
    ASSERT_EQ(ref.size(), vec.size());
    ASSERT_GT(ref.size(), 50'000u);
    size_t differing_status = 0, identical = 0;
    double worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      const auto& a = ref[i];
      const auto& b = vec[i];
      EXPECT_EQ(a.point_index, b.point_index);
      if (a.drop_reason != b.drop_reason) {
        ++differing_status;
        continue;
      }
      double e = 0;
      for (auto [x, y] :
           {std::pair{a.x, b.x}, std::pair{a.y, b.y}, std::pair{a.z, b.z},
            std::pair{a.radial_vel, b.radial_vel}, std::pair{a.snr_linear, b.snr_linear},
            std::pair{a.calibrated_reflectance, b.calibrated_reflectance},
            std::pair{a.noise_mean_estimate, b.noise_mean_estimate},
            std::pair{a.min_ramp_snr, b.min_ramp_snr}}) {
        e = std::max(e, relative_error(x, y));
      }
      identical += e == 0;
      worst = std::max(worst, e);
    }
    std::printf(
        "pipeline, %s: %zu points, %zu identical, worst relative error %.3g, statuses differing "
        "%zu\n",
        name, ref.size(), identical, worst, differing_status);
    EXPECT_LE(worst, kBound) << name;
    // A differing status needs a compared quantity within 1e-6 of its threshold: a handful at
    // most.
    EXPECT_LE(differing_status, 5u) << name;
  }
}

TEST_P(VectorTarget, ReflectanceMatchesTheScalarReference) {
  std::mt19937 rng(4);
  std::vector<float> values = {0.0f,
                               -0.0f,
                               -1.0f,
                               1.0f,
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::min(),
                               std::numeric_limits<float>::max()};
  std::uniform_real_distribution<float> exponent(-40.0f, 38.0f);
  std::uniform_real_distribution<float> mantissa(1.0f, 10.0f);
  for (int i = 0; i < 100'000; ++i) {
    values.push_back(mantissa(rng) * std::pow(10.0f, exponent(rng)) * (i % 16 == 0 ? -1.0f : 1.0f));
  }
  double worst = 0.0;
  size_t identical = 0;
  for (size_t first = 0; first < values.size(); first += 8) {
    const size_t n = std::min<size_t>(8, values.size() - first);
    InternalPoint vec[8];
    for (size_t i = 0; i < n; ++i) vec[i].reflectance_db = values[first + i];
    reflectance_to_db(vec, n);
    for (size_t i = 0; i < n; ++i) {
      InternalPoint ref;
      ref.reflectance_db = values[first + i];
      reflectance_to_db(ref);
      const double e = relative_error(ref.reflectance_db, vec[i].reflectance_db);
      EXPECT_LE(e, kBound) << "value " << values[first + i];
      worst = std::max(worst, e);
      identical += std::bit_cast<uint32_t>(ref.reflectance_db) ==
                   std::bit_cast<uint32_t>(vec[i].reflectance_db);
    }
  }
  std::printf("reflectance: %zu values, %zu bit-identical, worst relative error %.3g\n",
              values.size(), identical, worst);
}

TEST(VectorArithmetic, NamesTheDispatchedTarget) {
  const std::string name = simd_target_name();
  std::string all;
  for (int64_t t : hwy::SupportedAndGeneratedTargets())
    all += std::string(" ") + hwy::TargetName(t);
  std::printf("vector target: %s (compiled in and supported:%s)\n", name.c_str(), all.c_str());
  EXPECT_FALSE(name.empty());
}

}  // namespace
}  // namespace orvane::pipeline
