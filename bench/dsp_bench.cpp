// Point arithmetic for one up/down ramp pair: 16 peaks processed and 8 points finished, with the
// mirror-motion correction on. A pair arrives every 32.768 µs at the default ramp length.
#include <benchmark/benchmark.h>

#include "pipeline/dsp/point_generation.h"

namespace {

using namespace orvane;
using namespace orvane::pipeline;

// Fills all eight channels with peaks that differ only in their bin, so the two ramps of a pair
// are told apart by count, segment and base bin alone.
protocol::PeaksMessage ramp(uint16_t count, uint8_t segment, uint16_t base_bin) {
  protocol::PeaksMessage m;
  m.set_ramp_count(count);
  m.set_laser_waveform_segment(segment);
  m.set_switch_setting(5);
  m.set_mirror_encoder_count_latched(3000);
  for (size_t ch = 0; ch < 8; ++ch) {
    // Bins step by 7 per channel: a base of 700 gives 700 to 749, and the down ramp's 3446 gives
    // 3446 to 3495.
    auto bin = static_cast<uint16_t>(base_bin + 7 * ch);
    m.set_peak(ch, {900, bin, 40'000, 100'000, 20'000});
  }
  return m;
}

void BM_ProcessPeakPair(benchmark::State& state) {
  auto params = *resolve_dsp_params(config::DspConfig{}, config::BoundsConfig{});
  sensor::CalibrationState calibration;
  calibration.reflectance_poly_coeffs = {0, 0, 1, 0};
  calibration.reflectance_channel_scales.fill(1.0f);
  auto lut = *MirrorVelocityLut::build_from_params(10.0f, 45.0f, 0.0f);
  PointContext ctx{params, calibration, lut, MirrorBiasPair{}, 6e9f, 5792};
  auto up = ramp(64, 0, 700);
  auto down = ramp(65, 1, 4096 - 650);
  // Inputs and context are built once above, so the loop times only the pair arithmetic.
  for (auto _ : state) {
    auto points = process_peak_pair(up, down, ctx);
    benchmark::DoNotOptimize(points);
  }
  // One iteration is one pair, so keeping up with a pair every 32.768 µs takes about 30,518
  // pairs/s.
  state.counters["pairs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessPeakPair);

void BM_ProcessPeak(benchmark::State& state) {
  auto params = *resolve_dsp_params(config::DspConfig{}, config::BoundsConfig{});
  // Same values as a peak from ramp() apart from the bin, for comparison with the pair's 16 peaks.
  protocol::PeakRecord raw{900, 733, 40'000, 100'000, 20'000};
  for (auto _ : state) {
    auto p = process_peak(raw, params);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ProcessPeak);

}  // namespace

BENCHMARK_MAIN();
