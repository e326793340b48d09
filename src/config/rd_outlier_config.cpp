/*
 * Validates the tolerances in two passes: each field alone, then each min and max pair. The second
 * pass relies on the first having ruled out NaN.
 */
#include "config/rd_outlier_config.h"

#include <cmath>

#include "config/float_text.h"

namespace orvane::config {

Result<void> RdOutlierConfig::validate() const {
  Result<void> result;
  visit(*this, [&](std::string_view key, float value) {
    // The visitor cannot stop early, so testing result keeps the first failure and skips the
    // remaining fields.
    if (result && !(std::isfinite(value) && value > 0.0f)) {
      result = fail("rd_outlier.{} must be finite and > 0, got {}", key, float_display(value));
    }
  });
  if (!result) return result;
  // Equal limits are allowed.
  if (range_thresh_max_m < range_thresh_min_m) {
    return fail("rd_outlier.range_thresh_max_m ({}) must be >= range_thresh_min_m ({})",
                float_display(range_thresh_max_m), float_display(range_thresh_min_m));
  }
  if (doppler_thresh_max_mps < doppler_thresh_min_mps) {
    return fail("rd_outlier.doppler_thresh_max_mps ({}) must be >= doppler_thresh_min_mps ({})",
                float_display(doppler_thresh_max_mps), float_display(doppler_thresh_min_mps));
  }
  return {};
}

}  // namespace orvane::config
