/*
 * Checks the motion settings, threshold first, and reports just the first broken rule, whether or
 * not enabled is set.
 */
#include "config/motion_config.h"

#include <cmath>

#include "config/float_text.h"

namespace orvane::config {

Result<void> MotionConfig::validate() const {
  // NaN and infinity fail isfinite; zero fails the strict comparison.
  if (!(std::isfinite(moving_threshold_mps) && moving_threshold_mps > 0.0f)) {
    return fail("motion.moving_threshold_mps must be finite and > 0, got {}",
                float_display(moving_threshold_mps));
  }
  if (min_points < 3 || min_points > kMaxMotionMinPoints) {
    return fail("motion.min_points must be in [3, {}], got {}", kMaxMotionMinPoints, min_points);
  }
  return {};
}

}  // namespace orvane::config
