// Settings of the elevation interpolator, which fills known-bad elevation lines from the lines
// above and below. A non-empty missing_elevations list switches the stage on.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace orvane::config {

struct ElevationInterpConfig {
  static constexpr std::string_view kTypeName = "ElevationInterpConfig";

  float range_threshold = 5.0f;     // m
  float doppler_threshold = 0.25f;  // m/s
  // Elevation indices to interpolate: even, and not a boundary line (0 or 254).
  std::vector<uint8_t> missing_elevations;

  // Checks each listed index in list order: even, not 0, not 254.
  Result<void> validate() const;

  template <typename Self, typename F>
  static void visit(Self& self, F&& f) {
    f("range_threshold", self.range_threshold);
    f("doppler_threshold", self.doppler_threshold);
    f("missing_elevations", self.missing_elevations);
  }
  friend bool operator==(const ElevationInterpConfig&, const ElevationInterpConfig&) = default;
};

}  // namespace orvane::config
