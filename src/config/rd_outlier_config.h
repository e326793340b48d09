// Range and Doppler tolerances that decide whether two points corroborate each other. Each
// tolerance grows linearly from its _min value at range 0 to its _max value at ref_range_m.
#pragma once

#include <string_view>

#include "support/error.h"

namespace orvane::config {

struct RdOutlierConfig {
  static constexpr std::string_view kTypeName = "RdOutlierConfig";

  float range_thresh_min_m = 0.1f;
  float range_thresh_max_m = 0.4f;
  float doppler_thresh_min_mps = 0.08f;
  float doppler_thresh_max_mps = 0.2f;
  float ref_range_m = 150.0f;

  // Every value finite and > 0 (in field order), then each max >= its min.
  Result<void> validate() const;

  template <typename Self, typename F>
  static void visit(Self& self, F&& f) {
    f("range_thresh_min_m", self.range_thresh_min_m);
    f("range_thresh_max_m", self.range_thresh_max_m);
    f("doppler_thresh_min_mps", self.doppler_thresh_min_mps);
    f("doppler_thresh_max_mps", self.doppler_thresh_max_mps);
    f("ref_range_m", self.ref_range_m);
  }
  friend bool operator==(const RdOutlierConfig&, const RdOutlierConfig&) = default;
};

}  // namespace orvane::config
