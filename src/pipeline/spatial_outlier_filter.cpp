#include "pipeline/spatial_outlier_filter.h"

#include <algorithm>
#include <cmath>

#include "support/logging.h"

namespace orvane::pipeline {
namespace {

constinit log::Logger kLog("halvex_pipeline::spatial_outlier_filter");

using Window = SlidingWindowBuffer<PointsBlock>;

// Elevation indices at most this far apart are neighbours.
constexpr int kElevationReach = 4;

struct NeighborSample {
  float range;
  float velocity;
  float confidence;
  uint8_t elevation_index;
};

// Samples grouped by elevation index / 32 (a beam's channel). A point's neighbours within 4
// elevation steps lie in its own group or, near a group's edge, the adjacent one, so a point
// scans one or two groups of at most 14 samples instead of all 112.
constexpr size_t kGroups = 8;
struct SampleGroups {
  std::array<std::array<NeighborSample, 14>, kGroups> samples;  // only [g][0 … count[g]) set
  std::array<uint8_t, kGroups> count{};
};

constexpr std::array<float, 256> make_confidences() {
  std::array<float, 256> t{};
  t[1] = 1.0f;
  t[2] = 0.5f;
  t[3] = 1.0f;
  t[4] = 0.25f;
  t[5] = 0.0625f;
  return t;
}
constexpr std::array<float, 256> kConfidence = make_confidences();

float tolerance_at(float min, float max, float ref, float range) {
  if (ref > 0.0f && std::isfinite(ref)) return min + (max - min) * range / ref;
  return min;
}

}  // namespace

float RangeDopplerTolerance::range_at(float range_m) const {
  return tolerance_at(rd.range_thresh_min_m, rd.range_thresh_max_m, rd.ref_range_m, range_m);
}

float RangeDopplerTolerance::doppler_at(float range_m) const {
  return tolerance_at(rd.doppler_thresh_min_mps, rd.doppler_thresh_max_mps, rd.ref_range_m,
                      range_m);
}

float pairing_confidence(uint8_t pairing_kind) { return kConfidence[pairing_kind]; }

SpatialOutlierFilter::SpatialOutlierFilter(const client::SpatialOutlierConfig& config,
                                           const client::RdOutlierConfig& rd)
    : config_(config), tolerance_{rd} {
  kLog.info(
      "SpatialOutlierFilter: enabled={}, rd_outlier=(range [{:.2f}, {:.2f}]m, doppler [{:.2f}, "
      "{:.2f}]m/s, ref_range {:.1f}m), min_valid_neighbors={}, point_cluster_size={}, "
      "support_threshold={:.3f}",
      config_.enabled, rd.range_thresh_min_m, rd.range_thresh_max_m, rd.doppler_thresh_min_mps,
      rd.doppler_thresh_max_mps, rd.ref_range_m, config_.min_valid_neighbors,
      config_.point_cluster_size, config_.support_threshold);
}

SpatialOutlierFilter::~SpatialOutlierFilter() {
  const SpatialFilterReport& r = report_;
  uint64_t rejected = r.rejected_cluster + r.rejected_support;
  uint64_t judged = rejected + r.validated;
  double percent = judged == 0 ? 0.0 : static_cast<double>(rejected) * 100.0 / judged;
  kLog.info("SpatialOutlierFilter shutting down");
  kLog.info("  Points validated: {}, rejected: {} (cluster: {}, support: {}) [{:.2f}%]",
            r.validated, rejected, r.rejected_cluster, r.rejected_support, percent);
  if (r.dropped_blocks > 0) {
    kLog.warn("  Dropped blocks (from upstream): {}", r.dropped_blocks);
  } else {
    kLog.info("  No dropped blocks from upstream");
  }
}

void SpatialOutlierFilter::process(PointsStreamMessage&& item, ItemSink out) {
  if (auto* block = std::get_if<PointsBlock>(&item)) {
    window_.push(*block);
    emit_center(out);
  } else if (auto* dropped = std::get_if<Dropped>(&item)) {
    size_t n = std::min<size_t>(dropped->pairs, Window::kSlots);
    for (size_t i = 0; i < n; ++i) push_empty_and_emit(out);
    report_.dropped_blocks += dropped->pairs;
  } else if (std::holds_alternative<EndOfFrame>(item)) {
    while (window_.has_pending()) push_empty_and_emit(out);
    window_.clear();
    out(std::move(item));
  } else {
    kLog.error(
        "SpatialOutlierFilter received unexpected PeakPairBlock — should have been converted "
        "upstream");
  }
}

void SpatialOutlierFilter::push_empty_and_emit(ItemSink out) {
  window_.push_empty();
  emit_center(out);
}

void SpatialOutlierFilter::emit_center(ItemSink out) {
  if (window_.center() == nullptr) return;
  out(PointsStreamMessage(std::in_place_type<PointsBlock>, filter_center()));
}

PointsBlock SpatialOutlierFilter::filter_center() {
  PointsBlock block = *window_.center();
  if (!config_.enabled) {
    for (const InternalPoint& p : block.points) report_.validated += p.status == status::kValid;
    return block;
  }

  SampleGroups groups;
  for (uint8_t slot : Window::kNeighborSlots) {
    const PointsBlock* nb = window_.at(slot);
    if (nb == nullptr) continue;
    if (std::abs(int{nb->points[0].azimuth_index} - int{block.points[0].azimuth_index}) > 1) {
      continue;
    }
    for (const InternalPoint& q : nb->points) {
      if (q.status != status::kValid) continue;
      const size_t g = q.elevation_index / 32;
      groups.samples[g][groups.count[g]++] = {q.range_m, q.radial_velocity_mps,
                                              kConfidence[q.pairing_kind], q.elevation_index};
    }
  }

  const float support_threshold = config_.support_threshold;
  for (InternalPoint& p : block.points) {
    if (p.status != status::kValid) continue;
    const float r = p.range_m, v = p.radial_velocity_mps;
    const float tol_r = tolerance_.range_at(r);
    const float tol_v = tolerance_.doppler_at(r);
    const int e = p.elevation_index;
    size_t valid = 0, cluster = 0;
    float support = 0.0f;
    // Only the point's own group, and an adjacent one when the point lies within reach of it.
    const size_t g = static_cast<size_t>(e / 32);
    const size_t first = (g > 0 && e % 32 < kElevationReach) ? g - 1 : g;
    const size_t last = (g + 1 < kGroups && e % 32 >= 32 - kElevationReach) ? g + 1 : g;
    for (size_t gi = first; gi <= last; ++gi) {
      for (size_t k = 0; k < groups.count[gi]; ++k) {
        const NeighborSample& s = groups.samples[gi][k];
        if (std::abs(e - int{s.elevation_index}) > kElevationReach) continue;
        ++valid;
        if (std::abs(v - s.velocity) <= tol_v) {
          support += s.confidence;
          if (std::abs(r - s.range) <= tol_r) ++cluster;
        }
      }
    }
    if (valid < config_.min_valid_neighbors || cluster < config_.point_cluster_size) {
      p.status = status::kRejectedByCluster;
      ++report_.rejected_cluster;
    } else if (support < std::max(support_threshold - kConfidence[p.pairing_kind], 0.0f)) {
      p.status = status::kRejectedBySupport;
      ++report_.rejected_support;
    } else {
      ++report_.validated;
    }
  }
  return block;
}

}  // namespace orvane::pipeline
