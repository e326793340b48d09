// Settings of the spatial outlier filter, which rejects points that too few neighbours confirm
// in range and radial velocity.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/error.h"

namespace orvane::config {

struct SpatialOutlierConfig {
  static constexpr std::string_view kTypeName = "SpatialOutlierConfig";

  bool enabled = true;
  uint8_t min_valid_neighbors = 1;
  uint8_t point_cluster_size = 1;
  float support_threshold = 1.0f;

  // support_threshold finite and >= 0; while enabled, min_valid_neighbors and
  // point_cluster_size at most kMaxReachableNeighbors (14).
  Result<void> validate() const;

  template <typename Self, typename F>
  static void visit(Self& self, F&& f) {
    f("enabled", self.enabled);
    f("min_valid_neighbors", self.min_valid_neighbors);
    f("point_cluster_size", self.point_cluster_size);
    f("support_threshold", self.support_threshold);
  }
  friend bool operator==(const SpatialOutlierConfig&, const SpatialOutlierConfig&) = default;
};

}  // namespace orvane::config
