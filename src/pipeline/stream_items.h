// The items that flow between the pipeline stages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "pipeline/dsp/point_generation.h"
#include "protocol/payloads.h"
#include "support/fixed_vector.h"

namespace orvane::pipeline {

// An up/down ramp pair as the sequencer found it; either half may be absent.
struct PeakPairBlock {
  std::optional<protocol::PeaksMessage> up;
  std::optional<protocol::PeaksMessage> down;
  // Channels 0 … 7 of the up ramp, then channels 0 … 7 of the down ramp. An absent ramp's peaks
  // keep the no-detection status.
  std::array<ProcessedPeak, 16> peaks{};
  int64_t timestamp_seconds = 0;
  int32_t timestamp_nanoseconds = 0;
  uint16_t azimuth_index = 0;
  uint16_t ramp_count = 0;
  uint8_t elevation_base = 0;  // 2 × switch_setting
  uint8_t frame_start_toggle = 0;

  // Builds this (default-constructed) block from the ramps present (null where absent): time
  // stamp, switch setting, toggle and ramp count from the up ramp (or the down ramp, whose count
  // minus one is then the block's), processed peaks, azimuth column, and copies of the ramps.
  void build(const protocol::PeaksMessage* up_ramp, const protocol::PeaksMessage* down_ramp,
             uint32_t peaks_per_frame, const DspParams& params);

  void mark_all_dropped(uint8_t peak_status) {
    for (ProcessedPeak& p : peaks) p.status = peak_status;
  }
};

struct Dropped {
  uint16_t pairs = 0;  // whole up/down pairs lost upstream
  friend bool operator==(const Dropped&, const Dropped&) = default;
};

struct EndOfFrame {
  uint32_t frame = 0;  // every item of this frame has been emitted
  friend bool operator==(const EndOfFrame&, const EndOfFrame&) = default;
};

using PointsStreamMessage = std::variant<PeakPairBlock, PointsBlock, Dropped, EndOfFrame>;

// What a stage emits for one input: at most four items, held without allocation.
using StreamItems = FixedVector<PointsStreamMessage, 4>;

}  // namespace orvane::pipeline
