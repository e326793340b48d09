/*
 * Judges a block's valid points by the points around them in elevation and azimuth, and changes
 * the status of poorly supported ones without removing them. process() turns its input into window
 * pushes: a block enters with its valid points sorted by elevation group, a gap enters as empty
 * slots, and the block that reaches the centre is judged and sent on. Output therefore lags input
 * by 18 pushes until an end of frame flushes the window. Verdicts go into the outgoing copy only,
 * so a rejected point still counts as a neighbour for later blocks. Totals gather in report_,
 * which the destructor logs.
 */
#include "pipeline/spatial_outlier_filter.h"

#include <algorithm>
#include <cmath>

#include "pipeline/dsp/point_lanes.h"
#include "support/fixed_vector.h"
#include "support/logging.h"

namespace orvane::pipeline {
namespace {

constinit log::Logger kLog("halvex_pipeline::spatial_outlier_filter");

using Window = SlidingWindowBuffer<SpatialOutlierFilter::Entry>;

// Elevation indices at most this far apart are neighbours.
constexpr int kElevationReach = 4;

// An 8-bit elevation index divided by 32 gives 0 … 7, so group_of() cannot leave this range.
constexpr size_t kGroups = 8;

// A point's neighbours within 4 elevation steps lie in its own group of 32 elevation indices
// (a beam's channel) or, near a group's edge, the adjacent one.
size_t group_of(uint8_t elevation_index) { return elevation_index / 32; }

// The weight a neighbour adds to a point's support, by pairing kind; kinds not set here weigh 0.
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

// Linear from min at range 0 to max at ref, and not capped beyond it: with min 0.2, max 1.0 and
// ref 100, range 50 gives 0.6 and range 200 gives 1.8. A zero, negative, infinite or NaN ref gives
// min.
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

void RangeDopplerTolerance::at(const std::array<float, 8>& range_m, std::array<float, 8>& range,
                               std::array<float, 8>& doppler) const {
  const float ref = rd.ref_range_m;
  // Written as a negation so that a NaN reference range takes this branch too.
  if (!(ref > 0.0f && std::isfinite(ref))) {
    range.fill(rd.range_thresh_min_m);
    doppler.fill(rd.doppler_thresh_min_mps);
    return;
  }
  // The operations of range_at and doppler_at in each lane, in loops without branches over
  // locals (so that they are vectorised).
  const float range_min = rd.range_thresh_min_m;
  const float range_span = rd.range_thresh_max_m - rd.range_thresh_min_m;
  const float doppler_min = rd.doppler_thresh_min_mps;
  const float doppler_span = rd.doppler_thresh_max_mps - rd.doppler_thresh_min_mps;
  std::array<float, 8> r, d;
  // Multiplies before dividing, as tolerance_at() does; another order could round differently and
  // make the lane path and the point-by-point path disagree.
  for (size_t i = 0; i < r.size(); ++i) r[i] = range_min + range_span * range_m[i] / ref;
  for (size_t i = 0; i < d.size(); ++i) d[i] = doppler_min + doppler_span * range_m[i] / ref;
  range = r;
  doppler = d;
}

SpatialOutlierFilter::SpatialOutlierFilter(const config::SpatialOutlierConfig& config,
                                           const config::RdOutlierConfig& rd)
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
  double percent =
      judged == 0 ? 0.0 : static_cast<double>(rejected) * 100.0 / static_cast<double>(judged);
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
    fill_entry(*block, window_.emplace());
    emit_center(out);
  } else if (auto* dropped = std::get_if<Dropped>(&item)) {
    // One lost pair takes one slot, which keeps later blocks at the right distance from earlier
    // ones. After 37 empty pushes nothing is left in the window, so a longer gap needs no more;
    // the report still counts the whole gap. The gap item itself is not passed on.
    size_t n = std::min<size_t>(dropped->pairs, Window::kSlots);
    for (size_t i = 0; i < n; ++i) push_empty_and_emit(out);
    report_.dropped_blocks += dropped->pairs;
  } else if (std::holds_alternative<EndOfFrame>(item)) {
    while (window_.has_pending()) push_empty_and_emit(out);
    // What is left has already been sent on; kept, it would act as neighbours for the next frame's
    // first blocks. The end marker follows only after the frame's last block is out.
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
  // Empty while the window fills and wherever a gap passes the centre; such a push sends nothing.
  if (window_.center() == nullptr) return;
  // The centre's points are copied once, into the item that carries them on, and judged there.
  PointsStreamMessage item(std::in_place_type<PointsBlock>, window_.center()->block);
  filter_center(std::get<PointsBlock>(item));
  out(std::move(item));
}

// A counting sort of the valid points by group: group g ends up in positions group_start[g] up to,
// but not including, group_start[g + 1]. Group sizes 2, 0, 3 give starts 0, 2, 2, 5.
void SpatialOutlierFilter::fill_entry(const PointsBlock& block, Entry& e) {
  e.block = block;
  std::array<uint8_t, kGroups + 1> count{};
  for (const InternalPoint& q : block.points) {
    if (q.status == status::kValid) ++count[group_of(q.elevation_index) + 1];
  }
  e.group_start[0] = 0;
  for (size_t g = 0; g < kGroups; ++g) {
    e.group_start[g + 1] = static_cast<uint8_t>(e.group_start[g] + count[g + 1]);
  }
  std::array<uint8_t, kGroups> fill;
  std::copy_n(e.group_start.begin(), kGroups, fill.begin());
  for (const InternalPoint& q : block.points) {
    if (q.status != status::kValid) continue;
    const size_t g = group_of(q.elevation_index);
    const size_t i = fill[g]++;
    e.range[i] = q.range_m;
    e.velocity[i] = q.radial_velocity_mps;
    e.confidence[i] = kConfidence[q.pairing_kind];
    e.elevation[i] = q.elevation_index;
    // Lanes are shifted by one, group g in lane g + 1. A second point of the same group overwrites
    // the first, so by_group is complete only when one_per_group holds.
    e.by_group.elevation[g + 1] = q.elevation_index;
    e.by_group.range[g + 1] = q.range_m;
    e.by_group.velocity[g + 1] = q.radial_velocity_mps;
    e.by_group.confidence[g + 1] = kConfidence[q.pairing_kind];
  }
  e.one_per_group = std::all_of(count.begin(), count.end(), [](uint8_t c) { return c <= 1; });
}

void SpatialOutlierFilter::filter_center(PointsBlock& block) {
  // A disabled filter still delays blocks through the window and counts their valid points, but
  // changes no status.
  if (!config_.enabled) {
    for (const InternalPoint& p : block.points) report_.validated += p.status == status::kValid;
    return;
  }

  // Neighbour blocks of the same or an adjacent azimuth column; each block's valid points were
  // grouped when it entered the window, so a point looks only at the samples that can reach it.
  FixedVector<const Entry*, 14> neighbors;
  for (uint8_t slot : Window::kNeighborSlots) {
    const Entry* nb = window_.at(slot);
    if (nb == nullptr) continue;
    // Slot distance implies adjacent columns only while the columns arrive complete and in
    // sequence, so the azimuth is checked as well: for a centre at 100, blocks at 99 … 101 stay.
    // The first point's azimuth stands for its whole block.
    if (std::abs(int{nb->block.points[0].azimuth_index} - int{block.points[0].azimuth_index}) > 1) {
      continue;
    }
    neighbors.push_back(nb);
  }

  // What the neighbours say of each valid point, by channel.
  std::array<uint32_t, 8> valid{}, cluster{};
  std::array<float, 8> support{};
  const Entry& centre = *window_.center();
  // One neighbour block with two valid points in a group is enough to force the point-by-point
  // path, since its lanes would miss a point.
  const bool by_group = centre.one_per_group && !scalar_reference_used() &&
                        std::all_of(neighbors.begin(), neighbors.end(),
                                    [](const Entry* nb) { return nb->one_per_group; });
  if (by_group) {
    ChannelLanes<float> range, point_tol_r, point_tol_v;
    for (size_t ch = 0; ch < 8; ++ch) range[ch] = block.points[ch].range_m;
    tolerance_.at(range, point_tol_r, point_tol_v);
    // Indexed by group, not by channel: a point in channel 3 with elevation index 70 fills lane 2.
    // Lanes without a valid point stay 0.
    ChannelLanes<float> tol_r{}, tol_v{};
    for (size_t ch = 0; ch < 8; ++ch) {
      const InternalPoint& p = block.points[ch];
      if (p.status != status::kValid) continue;
      const size_t g = group_of(p.elevation_index);
      tol_r[g] = point_tol_r[ch];
      tol_v[g] = point_tol_v[ch];
    }
    SpatialNeeds needs;
    needs.valid = config_.min_valid_neighbors;
    needs.cluster = config_.point_cluster_size;
    for (size_t g = 0; g < kGroups; ++g) {
      needs.support[g] = support_needed(centre.by_group.confidence[g + 1]);
    }
    std::array<const SpatialSamples*, 14> samples;
    for (size_t k = 0; k < neighbors.size(); ++k) samples[k] = &neighbors[k]->by_group;
    SpatialCounts counts;
    spatial_counts(centre.by_group, tol_r, tol_v, needs, samples.data(), neighbors.size(), counts);
    // Back from group to channel order. An invalid point may pick up another point's counts here,
    // which does no harm because the verdict loop skips it.
    for (size_t ch = 0; ch < 8; ++ch) {
      const size_t g = group_of(block.points[ch].elevation_index);
      valid[ch] = static_cast<uint32_t>(counts.valid[g]);
      cluster[ch] = static_cast<uint32_t>(counts.cluster[g]);
      support[ch] = counts.support[g];
    }
  } else {
    for (size_t ch = 0; ch < 8; ++ch) {
      const InternalPoint& p = block.points[ch];
      if (p.status != status::kValid) continue;
      const float r = p.range_m, v = p.radial_velocity_mps;
      const float tol_r = tolerance_.range_at(r);
      const float tol_v = tolerance_.doppler_at(r);
      const int32_t e = p.elevation_index;
      const size_t g = group_of(p.elevation_index);
      // Index 66 reaches 62 … 70 and so needs group 1 besides its own group 2; index 93 reaches 89
      // … 97 and needs group 3; index 68 stays within group 2.
      const size_t first = (g > 0 && e % 32 < kElevationReach) ? g - 1 : g;
      const size_t last = (g + 1 < kGroups && e % 32 >= 32 - kElevationReach) ? g + 1 : g;
      // The samples a point can reach: its own group's and, near a group's edge, the adjacent
      // group's, one contiguous run per neighbour. Confidences are multiples of 1/16, so their
      // sum is exact in any order.
      for (const Entry* nb : neighbors) {
        for (size_t i = nb->group_start[first]; i < nb->group_start[last + 1]; ++i) {
          // The three tests are nested. A neighbour near in elevation counts as valid, one that
          // also matches in velocity adds its confidence to the support, and only one that matches
          // in range too counts towards the cluster. The tolerances come from the judged point's
          // range, not the neighbour's.
          const bool near = std::abs(e - nb->elevation[i]) <= kElevationReach;
          const bool doppler_close = near && std::abs(v - nb->velocity[i]) <= tol_v;
          const bool range_close = doppler_close && std::abs(r - nb->range[i]) <= tol_r;
          valid[ch] += near;
          support[ch] += doppler_close ? nb->confidence[i] : 0.0f;
          cluster[ch] += range_close;
        }
      }
    }
  }

  for (size_t ch = 0; ch < 8; ++ch) {
    InternalPoint& p = block.points[ch];
    if (p.status != status::kValid) continue;
    // Tested before the support, so a point that fails both is counted once, as a cluster
    // rejection; too few valid neighbours is booked there as well.
    if (valid[ch] < config_.min_valid_neighbors || cluster[ch] < config_.point_cluster_size) {
      p.status = status::kRejectedByCluster;
      ++report_.rejected_cluster;
    } else if (support[ch] < support_needed(kConfidence[p.pairing_kind])) {
      p.status = status::kRejectedBySupport;
      ++report_.rejected_support;
    } else {
      ++report_.validated;
    }
  }
}

}  // namespace orvane::pipeline
