/*
 * Checks the filter's settings and returns the first broken rule as an error quoting the value,
 * with the threshold checked even while the filter is off.
 */
#include "config/spatial_filter_config.h"

#include <cmath>

#include "config/dsp_config.h"
#include "config/float_text.h"

namespace orvane::config {

Result<void> SpatialOutlierConfig::validate() const {
  // Infinity would pass the >= 0 test alone, so isfinite is what refuses it.
  if (!(std::isfinite(support_threshold) && support_threshold >= 0.0f)) {
    return fail("spatial_filter.support_threshold must be finite and >= 0, got {}",
                float_display(support_threshold));
  }
  if (!enabled) return {};
  // Equality passes: 14 is accepted, 15 is refused.
  if (min_valid_neighbors > kMaxReachableNeighbors) {
    return fail(
        "spatial_filter.min_valid_neighbors ({}) exceeds the maximum reachable neighbor count "
        "({}); every point would be rejected",
        min_valid_neighbors, kMaxReachableNeighbors);
  }
  if (point_cluster_size > kMaxReachableNeighbors) {
    return fail(
        "spatial_filter.point_cluster_size ({}) exceeds the maximum reachable neighbor count "
        "({}); every point would be rejected",
        point_cluster_size, kMaxReachableNeighbors);
  }
  return {};
}

}  // namespace orvane::config
