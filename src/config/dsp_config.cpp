/*
 * Checks the point-generation and peak-combiner settings and returns the first broken rule as an
 * error that quotes the offending value. The checks run in a fixed order, and the later SNR
 * comparisons rely on an earlier one having rejected NaN and infinity. A cluster size that is
 * legal but out of reach only logs a warning, so validation still succeeds.
 */
#include "config/dsp_config.h"

#include <cmath>

#include "config/float_text.h"
#include "support/logging.h"

namespace orvane::config {
namespace {
constinit log::Logger kLog("halvex_dsp::dsp_config");
}

Result<void> DspConfig::validate() const {
  // The range is tested in negated form so that NaN, for which both comparisons are false, is
  // rejected too; an unset value skips the check.
  if (bandwidth_hz && !(*bandwidth_hz >= 5.0e8f && *bandwidth_hz <= 1.0e10f)) {
    return fail("Invalid bandwidth {} Hz. Must be in range [0.5 GHz, 10 GHz]",
                float_display(*bandwidth_hz));
  }
  if (!(elevation_fov_deg > 0.0f && elevation_fov_deg < 180.0f)) {
    return fail("Invalid elevation_fov_deg {}. Must be in range (0, 180)",
                float_display(elevation_fov_deg));
  }
  const PeakCombineConfig& pc = peak_combine;
  if (pc.beat_thresh_hz && !(std::isfinite(*pc.beat_thresh_hz) && *pc.beat_thresh_hz > 0.0f)) {
    return fail("peak_combine.beat_thresh_hz must be finite and > 0, got {}",
                float_display(*pc.beat_thresh_hz));
  }
  // Must come before the two comparisons below: `<` is false for NaN, so a NaN threshold or slope
  // would otherwise pass them.
  if (!std::isfinite(pc.snr_pre_threshold_max_db) || !std::isfinite(pc.snr_pre_threshold_min_db) ||
      !std::isfinite(pc.snr_pre_threshold_slope_db_per_hz)) {
    return fail(
        "peak_combine.snr_pre_threshold_* fields must all be finite (got max={}, min={}, slope={})",
        float_display(pc.snr_pre_threshold_max_db), float_display(pc.snr_pre_threshold_min_db),
        float_display(pc.snr_pre_threshold_slope_db_per_hz));
  }
  if (pc.snr_pre_threshold_max_db < pc.snr_pre_threshold_min_db) {
    return fail(
        "peak_combine.snr_pre_threshold_max_db ({}) must be >= snr_pre_threshold_min_db ({})",
        float_display(pc.snr_pre_threshold_max_db), float_display(pc.snr_pre_threshold_min_db));
  }
  if (pc.snr_pre_threshold_slope_db_per_hz < 0.0f) {
    return fail("peak_combine.snr_pre_threshold_slope_db_per_hz must be >= 0, got {}",
                float_display(pc.snr_pre_threshold_slope_db_per_hz));
  }
  if (pc.cluster_min_size > kMaxClusterMinSize) {
    return fail("peak_combine.cluster_min_size must be at most {}, got {}", kMaxClusterMinSize,
                pc.cluster_min_size);
  }
  // Reached only for counts up to kMaxClusterMinSize: 14 passes silently, 15 to 255 warn, and 256
  // has already failed above.
  if (pc.cluster_min_size > kMaxReachableNeighbors) {
    kLog.warn(
        "peak_combine.cluster_min_size={} exceeds max reachable neighbor count ({}); all channels "
        "will fail the inlier threshold with beat_outlier_removal=true",
        pc.cluster_min_size, kMaxReachableNeighbors);
  }
  return {};
}

}  // namespace orvane::config
