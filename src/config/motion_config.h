// Settings of the ego-motion estimate: the sensor's velocity over ground from the radial
// velocities of a frame's points, and each point's static/moving label.
#pragma once

#include <cstddef>
#include <string_view>

#include "support/error.h"

namespace orvane::config {

// The most points a frame may be asked to have before an estimate is tried (a frame of the
// sensor holds about 23,000).
inline constexpr std::size_t kMaxMotionMinPoints = 1'000'000;

struct MotionConfig {
  static constexpr std::string_view kTypeName = "MotionConfig";

  // Estimate the ego motion of every frame the caller takes (and of every frame the DDS
  // publisher sends).
  bool enabled = true;
  // A point whose radial velocity over ground exceeds this (plus the estimate's uncertainty
  // along its direction) moves; m/s.
  float moving_threshold_mps = 0.3f;
  // Fewer valid points than this and no estimate is made.
  std::size_t min_points = 50;

  // moving_threshold_mps finite and > 0; min_points 3 … kMaxMotionMinPoints.
  Result<void> validate() const;

  template <typename Self, typename F>
  static void visit(Self& self, F&& f) {
    f("enabled", self.enabled);
    f("moving_threshold_mps", self.moving_threshold_mps);
    f("min_points", self.min_points);
  }
  friend bool operator==(const MotionConfig&, const MotionConfig&) = default;
};

}  // namespace orvane::config
