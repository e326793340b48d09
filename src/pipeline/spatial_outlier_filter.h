// SpatialOutlierFilter: the third pipeline stage. It rejects points that too few spatial
// neighbours confirm in range and radial velocity, weighting each neighbour by how reliably it
// was paired.
//
// A point's neighbours are the valid points of the neighbour blocks in the sliding window (same
// or adjacent azimuth column) whose elevation index lies within 4 of its own. Of those, the ones
// within the Doppler tolerance add their pairing confidence to the point's support, and the ones
// also within the range tolerance count into its cluster. Both tolerances grow linearly with
// range (RangeDopplerTolerance). Too few neighbours or too small a cluster: status 19; too
// little support: status 23. The filter never removes points; it only changes statuses, and
// judges every block against its neighbours as they were before filtering.
//
// Dropped markers push as many empty slots as pairs were lost (at most 37), so blocks across a
// short gap can still see each other, and are consumed here; EndOfFrame flushes the window.
//
// Owned and called by the pipeline task only; no locks; process() does not allocate. The
// counters are plain fields read through report() on the same task (or after it ended).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "config/rd_outlier_config.h"
#include "config/spatial_filter_config.h"
#include "pipeline/item_sink.h"
#include "pipeline/neighbour_lanes.h"
#include "pipeline/sliding_window_buffer.h"
#include "pipeline/stream_items.h"

namespace orvane::pipeline {

// Range and Doppler tolerances at a range: each grows from its minimum at range 0 to its
// maximum at the reference range, and continues on the same line beyond it. Without a usable
// reference range (not positive and finite) both are their minimum.
struct RangeDopplerTolerance {
  config::RdOutlierConfig rd;

  float range_at(float range_m) const;
  float doppler_at(float range_m) const;
  // range_at and doppler_at of eight ranges (a block's points) at once.
  void at(const std::array<float, 8>& range_m, std::array<float, 8>& range,
          std::array<float, 8>& doppler) const;
};

struct SpatialFilterReport {
  uint64_t validated = 0;
  uint64_t rejected_cluster = 0;
  uint64_t rejected_support = 0;
  uint64_t dropped_blocks = 0;  // pairs reported lost by Dropped markers
};

class SpatialOutlierFilter {
 public:
  // Logs the configuration line.
  SpatialOutlierFilter(const config::SpatialOutlierConfig& config,
                       const config::RdOutlierConfig& rd);
  SpatialOutlierFilter(const SpatialOutlierFilter&) = delete;
  SpatialOutlierFilter& operator=(const SpatialOutlierFilter&) = delete;
  // Logs "SpatialOutlierFilter shutting down" and the counters.
  ~SpatialOutlierFilter();

  // Points: pushed; the block reaching the centre (if any) is filtered and emitted. Dropped(n):
  // n (at most 37) empty slots pushed, emitting what reaches the centre; the marker is consumed.
  // EndOfFrame: flushed, emptied, passed on. PeakPairs: logged as an error and dropped.
  void process(PointsStreamMessage&& item, ItemSink out);

  SpatialFilterReport report() const { return report_; }

  // A block in the window, with what its neighbours read of it prepared once when it enters:
  // its valid points as samples ordered by group (elevation index / 32), the samples of group g
  // at group_start[g] … group_start[g + 1] − 1.
  //
  // The vector tests read the same samples by group (by_group). They take a block whose valid
  // points lie in distinct groups, as a sensor's always do (its eight channels lie 32 elevation
  // indices apart); a neighbourhood with any other block is judged sample by sample.
  struct Entry {
    PointsBlock block;
    std::array<uint8_t, 9> group_start;
    std::array<float, 8> range;
    std::array<float, 8> velocity;
    std::array<float, 8> confidence;  // of the point's pairing kind
    std::array<int32_t, 8> elevation;
    bool one_per_group;
    SpatialSamples by_group;
  };

 private:
  // Fills a newly entered (default-constructed) window entry from `block`.
  static void fill_entry(const PointsBlock& block, Entry& e);
  void push_empty_and_emit(ItemSink out);
  void emit_center(ItemSink out);
  // Judges the points of `block`, a copy of the centre entry's.
  void filter_center(PointsBlock& block);
  // The neighbours' support a point whose own pairing has `confidence` needs to be kept.
  float support_needed(float confidence) const {
    return std::max(config_.support_threshold - confidence, 0.0f);
  }

  config::SpatialOutlierConfig config_;
  RangeDopplerTolerance tolerance_;
  SlidingWindowBuffer<Entry> window_;
  SpatialFilterReport report_;
};

}  // namespace orvane::pipeline
