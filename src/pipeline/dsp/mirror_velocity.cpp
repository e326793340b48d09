/*
 * Turns commanded scan settings into a table of mirror speeds and answers lookups from it. build()
 * picks the inputs out of the sensor state and falls back to the zero table, so its caller has no
 * error to handle, while build_from_params() validates, integrates the turnaround sample by sample
 * in time, then resamples it by position. velocity() needs only the two edges, the steady speed
 * and that table, and adds the sign for the sweep direction.
 */
#include "pipeline/dsp/mirror_velocity.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "support/logging.h"

namespace orvane::pipeline {
namespace {

constinit log::Logger kLog("halvex_dsp::mirror_velocity");

constexpr int kTrajectorySamples = 153;  // i = 0 … 152; the velocity reaches 0 at 152

}  // namespace

MirrorVelocityLut MirrorVelocityLut::build(const sensor::SensorState& state) {
  // Line-scan with no field of view is a normal setting. Without this early return,
  // build_from_params() would reject hfov 0 and every rebuild would log a warning.
  if (state.sdl.frame_rate == protocol::SdlCommand::kLinescanLineRate && state.sdl.hfov == 0.0f) {
    return zero();
  }
  auto lut = build_from_params(state.sdl.frame_rate, state.sdl.hfov, state.sdl.hfov_center);
  if (!lut) {
    kLog.warn(
        "MirrorVelocityLut::build failed, using a zero-velocity LUT (no mirror-motion Doppler "
        "correction): {}",
        lut.error());
    return zero();
  }
  return std::move(*lut);
}

Result<MirrorVelocityLut> MirrorVelocityLut::build_from_params(float frame_rate, float hfov,
                                                               float hfov_center) {
  // The range checks are written as negated comparisons so that NaN fails them too.
  if (!(hfov > 0.0f)) return fail("hfov_deg must be positive, got {}", hfov);
  // Both edges count, not just the width: centre 10 with hfov 110 gives [-45, 65] and is refused.
  float low = hfov_center - hfov / 2.0f;
  float high = hfov_center + hfov / 2.0f;
  if (!(low >= -kMirrorLimitDeg && high <= kMirrorLimitDeg)) {
    return fail(
        "FOV out of physical mirror range: [{:.2f}, {:.2f}] deg optical (center={:.2f}, "
        "hfov={:.2f}) — both edges must be within ±{} deg",
        low, high, hfov_center, hfov, kMirrorLimitDeg);
  }
  if (!(frame_rate > 0.0f)) return fail("fps must be positive, got {}", frame_rate);

  auto sweep_steps = static_cast<int64_t>(std::round(kSamplesPerSecond / frame_rate));
  if (sweep_steps < kTurnaroundSamples) {
    return fail(
        "turnaround_steps exceeds sweep_steps — fps too high for configured turnaround time");
  }
  // At least 2 linear steps means sweep_steps is at least 307, which keeps the divisor sweep_steps
  // - 306 below at 1 or more. 100 fps gives 305 steps and fails here.
  int64_t linear_steps = sweep_steps - kTurnaroundSamples;
  if (linear_steps < 2) {
    return fail("linear_steps ({}) must be ≥ 2 — fps too high or turnaround too long",
                linear_steps);
  }

  // Half the field of view and its centre in encoder steps, divided in single precision.
  auto half_steps = static_cast<int32_t>(std::trunc((hfov * 0.5f) / kEncoderStepDeg));
  // Truncation can lose a step: hfov 60 gives 30 / 0.002f, just under 15000 in single precision,
  // so half_steps is 14999. At 10 fps, sweep_steps is 3050 and e is 29998 / 2744, about 10.93.
  auto center_steps = static_cast<int32_t>(std::trunc(hfov_center / kEncoderStepDeg));
  double e = 2.0 * half_steps / static_cast<double>(sweep_steps - 306);  // steps per sample
  double f = -e / kDecelDivisor;

  // Turnaround trajectory: rising deceleration for 30 samples, then constant deceleration 30F.
  std::vector<std::pair<double, float>> samples;  // (|position| in steps, velocity in deg/s)
  samples.reserve(kTrajectorySamples);
  // Position and velocity at sample 30, where both formulas meet without a jump. The divisor 4110
  // equals 30 * 152 - 450, which brings the velocity to 0 at the last sample.
  const double x30 = 30.0 * e + 4500.0 * f;
  const double v30 = e + 450.0 * f;
  constexpr double kDegPerSecondPerStepPerSample = 0.002 * kSamplesPerSecond;
  for (int i = 0; i < kTrajectorySamples; ++i) {
    double v, x;
    if (i < kRisingSamples) {
      v = e + (f / 2.0) * i * i;
      x = e * i + (f / 6.0) * i * i * i;
    } else {
      double n = i - kRisingSamples;
      v = e + f * (30.0 * i - 450.0);
      x = x30 + v30 * n + 15.0 * f * n * n;
    }
    if (std::isnan(x)) return fail("NaN in ramp pos_offsets — degenerate waveform configuration");
    samples.emplace_back(std::abs(x), static_cast<float>(v * kDegPerSecondPerStepPerSample));
  }
  // upper_bound below needs ascending positions.
  std::stable_sort(samples.begin(), samples.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // Resample at every encoder step past the edge, interpolating linearly between samples and
  // clamping outside them.
  auto last_step = static_cast<size_t>(std::ceil(kTurnaroundStepsPerSteadyStep * e));
  MirrorVelocityLut lut;
  lut.turnaround_.resize(last_step + 1);
  for (size_t s = 0; s <= last_step; ++s) {
    double pos = static_cast<double>(s);
    auto next = std::upper_bound(samples.begin(), samples.end(), pos,
                                 [](double p, const auto& sample) { return p < sample.first; });
    float value;
    if (next == samples.begin()) {
      value = samples.front().second;
    } else if (next == samples.end()) {
      value = samples.back().second;
    } else {
      const auto& [p0, v0] = *(next - 1);
      const auto& [p1, v1] = *next;
      double t = p1 > p0 ? (pos - p0) / (p1 - p0) : 0.0;
      value = static_cast<float>(v0 + (static_cast<double>(v1) - v0) * t);
    }
    lut.turnaround_[s] = value;
  }
  lut.steady_ = static_cast<float>(e * kDegPerSecondPerStepPerSample);
  lut.turnaround_[0] = lut.steady_;
  lut.start_ = center_steps - half_steps;
  lut.end_ = center_steps + half_steps;
  lut.zero_ = false;
  return lut;
}

std::optional<float> MirrorVelocityLut::velocity(int32_t encoder_count,
                                                 uint8_t frame_start_toggle) const {
  if (zero_) return std::nullopt;
  float sign = frame_start_toggle == 1 ? 1.0f : -1.0f;
  // The distance past the edge is taken in 64 bits so the subtraction cannot overflow. Counts on
  // an edge take the steady branch, so lookups in the table start at index 1: with end_ 14999,
  // count 15009 reads entry 10.
  int64_t index = 0;
  if (encoder_count < start_) {
    index = static_cast<int64_t>(start_) - encoder_count;
  } else if (encoder_count > end_) {
    index = static_cast<int64_t>(encoder_count) - end_;
  } else {
    return sign * steady_;
  }
  if (index >= static_cast<int64_t>(turnaround_.size())) return std::nullopt;
  return sign * turnaround_[static_cast<size_t>(index)];
}

}  // namespace orvane::pipeline
