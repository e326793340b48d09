// PeakCombiner: the second pipeline stage. It turns each up/down ramp pair into eight points,
// pairing every channel's up peak with a down peak by looking at what the neighbouring pairs
// saw.
//
// The literal pair (the twin) is often wrong or missing: a weak return, a second surface or
// noise puts the up and down peaks on different targets. Per channel the combiner counts how
// many neighbours corroborate the centre's up and down peaks, anchors on the better-supported
// side, gathers partner candidates from the centre and from the neighbours that agree with the
// anchor, keeps those that come from consistent pairs (and, with outlier removal, that enough
// other neighbours corroborate), and takes their median. When the literal partner agrees with
// that median the literal pair stands; otherwise the velocity of the median candidate's pair is
// borrowed and the range rebuilt from the anchor alone. A failed attempt is retried anchored on
// the other side. twin_only mode pairs literally and skips the neighbourhood.
//
// Blocks are combined 18 pushes after they arrive (once they reach the centre of the window);
// Dropped and EndOfFrame flush the window, so no block ever sees a neighbour across a frame
// boundary or a long gap.
//
// Owned and called by the pipeline task only; no locks. process() does not allocate: neighbours
// and candidates live in fixed-size arrays, and the median is found by ranking (at most 15
// candidates) rather than sorting.
#pragma once

#include <array>
#include <cstdint>

#include "config/dsp_config.h"
#include "config/rd_outlier_config.h"
#include "pipeline/dsp/mirror_velocity.h"
#include "pipeline/dsp/point_generation.h"
#include "pipeline/item_sink.h"
#include "pipeline/neighbour_lanes.h"
#include "pipeline/sliding_window_buffer.h"
#include "pipeline/stream_items.h"
#include "sensor/sensor_state.h"

namespace orvane::pipeline {

// How a point's up and down halves were paired.
namespace pairing {
inline constexpr uint8_t kNone = 0;
inline constexpr uint8_t kTwin = 1;                // literal pair in twin_only mode
inline constexpr uint8_t kConfirmed = 2;           // literal partner confirmed, outlier removal on
inline constexpr uint8_t kConfirmedNoRemoval = 3;  // the same with outlier removal off
inline constexpr uint8_t kBorrowedFar = 4;         // velocity borrowed, |anchor| above 5 MHz
inline constexpr uint8_t kBorrowedNear = 5;        // velocity borrowed, |anchor| at most 5 MHz
}  // namespace pairing

// The beat-frequency tolerance of the consensus, resolved for one bandwidth.
struct BeatThresholds {
  bool is_static = false;
  float static_hz = 0.0f;
  float f_ref = 0.0f;  // beat frequency of the reference range
  float thr_min = 0.0f;
  float thr_max = 0.0f;

  static BeatThresholds resolve(const config::PeakCombineConfig& peak_combine,
                                const config::RdOutlierConfig& rd, float bandwidth_hz);
  // The tolerance around a peak of frequency f: grows linearly with |f| from thr_min to thr_max
  // at f_ref (and beyond it, unclamped); the static value when one is configured.
  float at(float f) const;
  // at(f) of eight frequencies (a block's channels) at once.
  void at(const std::array<float, 8>& f, std::array<float, 8>& t) const;
};

// What the combiner reads from the sensor for one call.
struct CombinerInputs {
  const DspParams& params;
  const sensor::SensorState& state;
  const MirrorVelocityLut& lut;
  MirrorBiasPair bias;
};

class PeakCombiner {
 public:
  // Logs the configuration line.
  PeakCombiner(const config::PeakCombineConfig& peak_combine, const config::RdOutlierConfig& rd);
  PeakCombiner(const PeakCombiner&) = delete;
  PeakCombiner& operator=(const PeakCombiner&) = delete;

  // PeakPairs: pushed into the window; the block reaching the centre (if any) is emitted as
  // Points. Points: passed on. Dropped(n): the window is flushed, n (at most 37) empty slots
  // pushed, and the marker passed on. EndOfFrame: the window is flushed and emptied, and the
  // marker passed on.
  void process(PointsStreamMessage&& item, const CombinerInputs& inputs, ItemSink out);

  // The eight points of the centre block of `window` (which must be occupied).
  PointsBlock combine_center(const SlidingWindowBuffer<PeakPairBlock>& window,
                             const CombinerInputs& inputs) const;

 private:
  // The same into `out` (default-constructed), with the blocks' frequencies as the vector tests
  // read them (`lanes`, slot for slot), prepared once per block as it enters the window.
  void combine_center(const SlidingWindowBuffer<PeakPairBlock>& window,
                      const SlidingWindowBuffer<CombinerBlockLanes>& lanes,
                      const CombinerInputs& inputs, PointsBlock& out) const;
  // Emits the points of the window's centre block.
  void emit_center(const CombinerInputs& inputs, ItemSink out) const;
  void push(PeakPairBlock&& block);
  void push_empty();
  void push_empty_and_emit(const CombinerInputs& inputs, ItemSink out);

  config::PeakCombineConfig config_;
  config::RdOutlierConfig rd_;
  SlidingWindowBuffer<PeakPairBlock> window_;
  SlidingWindowBuffer<CombinerBlockLanes> lanes_;  // moves in step with window_
};

}  // namespace orvane::pipeline
