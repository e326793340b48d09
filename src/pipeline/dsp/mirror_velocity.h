// MirrorVelocityLut: the scan mirror's angular velocity at an encoder count, modelled from the
// commanded frame rate and field of view.
//
// Across the linear part of the sweep (encoder counts start … end) the mirror moves at the steady
// velocity U; beyond either edge it decelerates along a jerk-limited turnaround profile, tabulated
// per encoder step past the edge (table T). CCW frames use +U and +T, CW frames −U and −T. The
// zero-velocity table answers no count, so point generation applies no mirror correction.
//
// A table is an immutable value: the pipeline rebuilds it from every heartbeat and replaces it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sensor/sensor_state.h"
#include "support/error.h"

namespace orvane::pipeline {

class MirrorVelocityLut {
 public:
  static constexpr double kSamplesPerSecond = 30'500.0;  // mirror controller rate
  static constexpr float kEncoderStepDeg = 0.002f;       // optical degrees per encoder step
  static constexpr int32_t kTurnaroundSamples = 305;
  static constexpr float kMirrorLimitDeg = 60.0f;  // ± optical
  static constexpr int kRisingSamples = 30;
  static constexpr double kDecelDivisor = 4110.0;
  static constexpr double kTurnaroundStepsPerSteadyStep = 83.22627737226277;

  // The table that yields no correction anywhere.
  static MirrorVelocityLut zero() { return MirrorVelocityLut(); }

  // The table for the sensor's current settings: zero in line-scan mode, and zero with a warning
  // when the settings cannot be modelled. Never fails.
  static MirrorVelocityLut build(const sensor::SensorState& state);

  // The table for a frame rate (fps), HFOV and HFOV centre (optical degrees).
  static Result<MirrorVelocityLut> build_from_params(float frame_rate, float hfov,
                                                     float hfov_center);

  // Angular velocity (optical degrees per second) at an encoder count for a frame of the given
  // frame-start toggle (1 CCW, anything else CW); nothing beyond the table or for the zero table.
  std::optional<float> velocity(int32_t encoder_count, uint8_t frame_start_toggle) const;

  bool is_zero() const { return zero_; }
  int32_t start() const { return start_; }
  int32_t end() const { return end_; }
  float steady_velocity() const { return steady_; }
  std::span<const float> turnaround() const { return turnaround_; }

 private:
  MirrorVelocityLut() = default;

  bool zero_ = true;
  int32_t start_ = 0;
  int32_t end_ = 0;
  float steady_ = 0.0f;
  std::vector<float> turnaround_;  // index: encoder steps past the edge; [0] = steady
};

}  // namespace orvane::pipeline
