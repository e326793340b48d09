// Settings of point generation and of the peak combiner.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "support/error.h"

namespace orvane::config {

// The most neighbours a point or peak can have in the sliding window.
inline constexpr std::size_t kMaxReachableNeighbors = 14;
// The largest cluster_min_size accepted: above kMaxReachableNeighbors it can never be met (and
// warns); the bound keeps the value a count rather than an arbitrary 64-bit number.
inline constexpr std::size_t kMaxClusterMinSize = 255;

struct PeakCombineConfig {
  static constexpr std::string_view kTypeName = "PeakCombineConfig";

  // Pair only literal twins, skipping the neighbourhood algorithm.
  bool twin_only = false;
  // Minimum inlier/survivor count of the combiner, at most kMaxClusterMinSize.
  std::size_t cluster_min_size = 1;
  // Static beat-frequency threshold in Hz; absent: derived per block.
  std::optional<float> beat_thresh_hz;
  bool beat_outlier_removal = true;
  // Per-peak SNR gate: threshold = max(max_db - |f| * slope, min_db).
  bool snr_pre_threshold_enabled = true;
  float snr_pre_threshold_max_db = 13.0f;
  float snr_pre_threshold_min_db = 10.0f;
  float snr_pre_threshold_slope_db_per_hz = 6.0e-7f;  // 0.6 dB per MHz

  template <typename Self, typename F>
  static void visit(Self& self, F&& f) {
    f("twin_only", self.twin_only);
    f("cluster_min_size", self.cluster_min_size);
    f("beat_thresh_hz", self.beat_thresh_hz);
    f("beat_outlier_removal", self.beat_outlier_removal);
    f("snr_pre_threshold_enabled", self.snr_pre_threshold_enabled);
    f("snr_pre_threshold_max_db", self.snr_pre_threshold_max_db);
    f("snr_pre_threshold_min_db", self.snr_pre_threshold_min_db);
    f("snr_pre_threshold_slope_db_per_hz", self.snr_pre_threshold_slope_db_per_hz);
  }
  friend bool operator==(const PeakCombineConfig&, const PeakCombineConfig&) = default;
};

struct DspConfig {
  static constexpr std::string_view kTypeName = "DspConfig";

  // Multiplies the mirror-motion velocity correction.
  float vel_corr_factor = 1.0f;
  // Chirp sweep bandwidth in Hz; absent: the bandwidth the sensor reports.
  std::optional<float> bandwidth_hz;
  // Vertical field of view in degrees.
  float elevation_fov_deg = 30.0f;
  PeakCombineConfig peak_combine;

  // The first failing rule (bandwidth range, field of view, then the peak_combine rules). A
  // cluster_min_size above kMaxReachableNeighbors (up to kMaxClusterMinSize) is accepted with a
  // warning.
  Result<void> validate() const;

  template <typename Self, typename F>
  static void visit(Self& self, F&& f) {
    f("vel_corr_factor", self.vel_corr_factor);
    f("bandwidth_hz", self.bandwidth_hz);
    f("elevation_fov_deg", self.elevation_fov_deg);
    f("peak_combine", self.peak_combine);
  }
  friend bool operator==(const DspConfig&, const DspConfig&) = default;
};

}  // namespace orvane::config
