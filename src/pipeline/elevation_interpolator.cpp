/*
 * Holds back two blocks so that each one can be repaired from the blocks on either side before it
 * leaves. An arriving block triggers interpolate() on current_, then previous_ is emitted and both
 * slots shift by one; a marker drains them through flush() first, which keeps the output in input
 * order. The table built in the constructor picks the beams to replace, and the rest pass through
 * unchanged.
 */
#include "pipeline/elevation_interpolator.h"

#include <algorithm>
#include <cmath>

#include "support/logging.h"

namespace orvane::pipeline {
namespace {

constinit log::Logger kLog("halvex_pipeline::elevation_interpolator");

}  // namespace

Result<ElevationInterpolator> ElevationInterpolator::create(
    const config::ElevationInterpConfig& config) {
  if (auto r = config.validate(); !r) return fail(std::move(r.error()));
  return ElevationInterpolator(config);
}

ElevationInterpolator::ElevationInterpolator(const config::ElevationInterpConfig& config)
    : range_threshold_(config.range_threshold), doppler_threshold_(config.doppler_threshold) {
  // Index 70 lands in channel 70 / 32 = 2, setting 35 % 16 = 3. An 8-bit index cannot exceed
  // channel 7.
  for (uint8_t e : config.missing_elevations) missing_[e / 32][(e / 2) % 16] = true;
  kLog.info("ElevationInterpolator: range_threshold={:.3f}m, doppler_threshold={:.3f}m/s",
            range_threshold_, doppler_threshold_);
}

void ElevationInterpolator::process(PointsStreamMessage&& item, ItemSink out) {
  if (auto* block = std::get_if<PointsBlock>(&item)) {
    if (current_) interpolate(*current_, previous_ ? &*previous_ : nullptr, block);
    if (previous_) out(PointsStreamMessage(std::in_place_type<PointsBlock>, *previous_));
    // A moved-from optional stays engaged, so the emplace below is what replaces the old block.
    previous_ = std::move(current_);
    current_.emplace(*block);
  } else if (std::holds_alternative<Dropped>(item) || std::holds_alternative<EndOfFrame>(item)) {
    flush(out);
    out(std::move(item));
  } else {
    kLog.error(
        "ElevationInterpolator received unexpected PeakPairBlock — should have been converted "
        "upstream");
  }
}

void ElevationInterpolator::flush(ItemSink out) {
  // Without a next block the adjacency test fails, so listed beams here end as kNoInterpolation.
  if (current_) interpolate(*current_, previous_ ? &*previous_ : nullptr, nullptr);
  if (previous_) out(PointsStreamMessage(std::in_place_type<PointsBlock>, *previous_));
  if (current_) out(PointsStreamMessage(std::in_place_type<PointsBlock>, *current_));
  previous_.reset();
  current_.reset();
}

void ElevationInterpolator::interpolate(PointsBlock& current, const PointsBlock* previous,
                                        const PointsBlock* next) const {
  const int r = current.ramp_count;
  const int s = (current.points[0].elevation_index / 2) % 16;
  const bool ccw = current.frame_start_toggle == 1;
  const bool neighbours_adjacent = previous != nullptr && next != nullptr &&
                                   int{previous->ramp_count} + 2 == r &&
                                   int{next->ramp_count} == r + 2;
  for (int i = 0; i < 8; ++i) {
    if (!missing_[i][s]) continue;
    InternalPoint& p = current.points[i];
    // Set up front, so every continue below leaves the beam rejected, even if its own measurement
    // was valid.
    p.status = status::kNoInterpolation;
    if (!neighbours_adjacent) continue;

    // Which channels of the previous (above) and next (below) block hold the adjacent beams.
    int above = i, below = i;
    // Channel 2 at setting 15 is index 94; its neighbour 96 is channel 3 at setting 0, found in
    // the next block when ccw, otherwise in the previous one.
    if (s == 15) {
      if (ccw) {
        below = std::min(i + 1, 7);
      } else {
        above = std::min(i + 1, 7);
      }
    } else if (s == 0) {
      if (ccw) {
        above = std::max(i - 1, 0);
      } else {
        below = std::max(i - 1, 0);
      }
    }
    const InternalPoint& a = previous->points[above];
    const InternalPoint& b = next->points[below];
    const int e = p.elevation_index;
    if (a.status != status::kValid || b.status != status::kValid) continue;
    // Also rejects the clamped edge channels, whose index is 30 away instead of 2.
    if (std::abs(int{a.elevation_index} - e) != 2 || std::abs(int{b.elevation_index} - e) != 2) {
      continue;
    }
    // Written as a negated less-than so that a NaN difference is rejected too.
    if (!(std::abs(a.range_m - b.range_m) < range_threshold_) ||
        !(std::abs(a.radial_velocity_mps - b.radial_velocity_mps) < doppler_threshold_)) {
      continue;
    }
    p.status = status::kValid;
    p.range_m = 0.5f * (a.range_m + b.range_m);
    p.radial_velocity_mps = 0.5f * (a.radial_velocity_mps + b.radial_velocity_mps);
    // Averaged in decibels: 10 and 20 give 15.
    p.reflectance_db = 0.5f * (a.reflectance_db + b.reflectance_db);
    p.snr_linear = 0.5f * (a.snr_linear + b.snr_linear);
  }
}

}  // namespace orvane::pipeline
