// FrameAssembler: the last pipeline stage. It collects the points of one frame, and at the
// frame's end publishes the frame, as one shared immutable OrvaneFrame, to every subscriber.
//
// A frame starts with the first Points block after the previous end of frame; its header takes
// that block's time stamp. EndOfFrame(k) publishes the frame in progress as frame k (nothing
// when no points arrived: there are no empty frames). Each internal point becomes a frame point
// (to_point_data); with filter_invalid_points only valid points are kept.
//
// Owned and called by the pipeline task only. A frame's point array is handed over to the shared
// frame without a copy. When the last holder of a frame lets go (on any thread), the frame
// object and its point storage return to a small pool under its mutex and are reused for a
// later frame. Whenever a frame outgrows the reserved size, the reserve becomes 1.25 times that
// frame and the pool is filled with frames of that capacity whose storage is written once, so
// steady streaming neither allocates point storage nor touches fresh memory, even at a moment when
// more frames than usual are in flight.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "config/frame_assembler_config.h"
#include "frame/frame.h"
#include "pipeline/frame_subscription.h"
#include "pipeline/stream_items.h"

namespace orvane::pipeline {

namespace detail {
class FramePool;
}

// The frame's drop_reason for a point status: 1 valid; 2 no usable detection (2, 4, 5, 11, 12,
// 13); 4 no noise estimate (3); 9 interpolation failed (6); 12 / 13 azimuth / elevation out of
// bounds (15, 16); 14 below the SNR pre-threshold (14); 16 spatial outlier (19, 23); 21 any
// other rejection.
frame::DropReason drop_reason_for_status(uint8_t point_status);

// One frame point: position from range, azimuth and elevation; time from the block's ramp
// count (16.384 µs per ramp); point_index from the azimuth and elevation indices.
frame::PointDataWrapper to_point_data(const InternalPoint& p, uint16_t ramp_count);

class FrameAssembler {
 public:
  explicit FrameAssembler(const config::FrameAssemblerConfig& config);
  FrameAssembler(const FrameAssembler&) = delete;
  FrameAssembler& operator=(const FrameAssembler&) = delete;
  // Logs "FrameAssembler shutting down" and the totals; a frame in progress is discarded.
  ~FrameAssembler();

  void add_subscriber(SubscriberSender subscriber);
  size_t subscriber_count() const { return subscribers_.size(); }

  // Points: appended to the frame in progress (started if none). EndOfFrame: publishes the
  // frame in progress. Dropped: ignored. PeakPairs: logged as an error.
  void process(PointsStreamMessage&& item);

  uint64_t frames_assembled() const { return frames_assembled_; }
  uint64_t points_assembled() const { return points_assembled_; }
  uint32_t next_frame_index() const { return next_frame_index_; }

 private:
  void append(const PointsBlock& block);
  void publish(uint32_t frame_index);

  bool filter_invalid_points_;
  std::shared_ptr<detail::FramePool> pool_;
  std::unique_ptr<frame::OrvaneFrameWrapper> building_;  // the frame in progress, if any
  // Points reserved for every new frame and kept by the pool's frames: the largest frame so far
  // and a quarter more, so that frames that keep growing regrow the storage only every 25 %.
  size_t reserved_points_ = 0;
  uint32_t next_frame_index_ = 0;
  uint64_t frames_assembled_ = 0;
  uint64_t points_assembled_ = 0;
  std::vector<SubscriberSender> subscribers_;
  // Cosine and sine of the last elevation seen per elevation index (NaN: none yet).
  struct ElevationTrig {
    float rad = std::numeric_limits<float>::quiet_NaN();
    float cos = 1.0f;
    float sin = 0.0f;
  };
  std::array<ElevationTrig, 256> elevation_trig_{};
};

}  // namespace orvane::pipeline
