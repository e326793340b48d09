// Geometric bounds on generated points. An absent bound sets no limit on that side; a point
// outside a present bound is marked invalid. Angles are in degrees here and converted to
// radians when the pipeline is built.
#pragma once

#include <optional>
#include <string_view>

namespace orvane::config {

struct BoundsConfig {
  static constexpr std::string_view kTypeName = "BoundsConfig";

  std::optional<float> range_min;  // m
  std::optional<float> range_max;
  std::optional<float> doppler_min;  // m/s
  std::optional<float> doppler_max;
  std::optional<float> azimuth_deg_min;
  std::optional<float> azimuth_deg_max;
  std::optional<float> elevation_deg_min;
  std::optional<float> elevation_deg_max;

  template <typename Self, typename F>
  static void visit(Self& self, F&& f) {
    f("range_min", self.range_min);
    f("range_max", self.range_max);
    f("doppler_min", self.doppler_min);
    f("doppler_max", self.doppler_max);
    f("azimuth_deg_min", self.azimuth_deg_min);
    f("azimuth_deg_max", self.azimuth_deg_max);
    f("elevation_deg_min", self.elevation_deg_min);
    f("elevation_deg_max", self.elevation_deg_max);
  }
  friend bool operator==(const BoundsConfig&, const BoundsConfig&) = default;
};

}  // namespace orvane::config
