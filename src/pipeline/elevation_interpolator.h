// ElevationInterpolator: fills elevation beams that are known to be bad on a sensor unit (listed
// in missing_elevations) with the average of the beams directly above and below, when those two
// agree; otherwise the beam's point is marked status 6.
//
// Elevation index e = 32 × channel + 2 × switch_setting, so consecutive switch settings of one
// channel are 2 apart and the beams above and below a beam come from the previous and the next
// up/down pair (ramp counts 2 apart). At switch settings 0 and 15 they come from the adjacent
// channel, depending on the sweep direction. A block is interpolated once its next block has
// arrived, so output lags input by two blocks. Dropped and EndOfFrame empty the stage: no
// interpolation reaches across a gap or a frame boundary.
//
// Exists only when missing_elevations is not empty. Owned and called by the pipeline task only;
// no locks; process() does not allocate.
#pragma once

#include <array>
#include <optional>

#include "config/elevation_interp_config.h"
#include "pipeline/item_sink.h"
#include "pipeline/stream_items.h"
#include "support/error.h"

namespace orvane::pipeline {

class ElevationInterpolator {
 public:
  // Validates the list (every index even, neither boundary 0 nor 254) and logs the
  // configuration line.
  static Result<ElevationInterpolator> create(const config::ElevationInterpConfig& config);

  // Points: the previous block is emitted once the block before it can be interpolated.
  // Dropped and EndOfFrame: the held blocks are finished (the last without a next block) and
  // emitted, then the marker passed on. PeakPairs: logged as an error and dropped.
  void process(PointsStreamMessage&& item, ItemSink out);

  // Interpolates the configured beams of `current` from its neighbours (either may be absent).
  void interpolate(PointsBlock& current, const PointsBlock* previous,
                   const PointsBlock* next) const;

 private:
  explicit ElevationInterpolator(const config::ElevationInterpConfig& config);
  void flush(ItemSink out);

  float range_threshold_;
  float doppler_threshold_;
  std::array<std::array<bool, 16>, 8> missing_{};  // [channel][switch_setting]
  std::optional<PointsBlock> previous_;
  std::optional<PointsBlock> current_;
};

}  // namespace orvane::pipeline
