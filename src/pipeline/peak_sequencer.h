// PeakSequencer: the first pipeline stage. It checks the ramp counter of every peaks block for
// drops and duplicates, pairs each up ramp with the down ramp that follows it, decides where a
// frame ends, and follows the heartbeat stream to keep its frame number aligned with the
// sensor's frame counter.
//
// Owned and called by the pipeline task only; no locks. process() emits at most four items and
// allocates nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "pipeline/receiver_message.h"
#include "pipeline/sequence_gap.h"
#include "pipeline/stream_items.h"
#include "sensor/sensor_state.h"
#include "support/logging.h"

namespace orvane::pipeline {

struct PeakSequencerDropsReport {
  uint64_t received = 0;
  uint64_t dropped = 0;
  uint64_t duplicates = 0;
  // Ramps that arrived after a later ramp of the stream (reordered on the way). They were first
  // counted dropped and no longer are; they are not paired and end no frame.
  uint64_t late = 0;
  float drop_fraction = 0.0f;  // dropped / (received + dropped), 0 when both are 0

  void log_summary() const;
};

class PeakSequencer {
 public:
  PeakSequencer() = default;
  PeakSequencer(const PeakSequencer&) = delete;
  PeakSequencer& operator=(const PeakSequencer&) = delete;
  // Logs "PeakSequencer shutting down" and the drops report.
  ~PeakSequencer();

  // Handles one message in arrival order. `state` is the latest decoded sensor state (for a
  // heartbeat: the state it carried). Heartbeats never emit items.
  StreamItems process(const ReceiverMessage& message, const sensor::SensorState& state,
                      const DspParams& params);

  PeakSequencerDropsReport drops_report() const;
  uint32_t frame_counter() const { return frame_counter_; }

 private:
  void on_heartbeat(const sensor::SensorStateRawV1& heartbeat, const sensor::SensorState& state);
  void on_peaks(const protocol::PeaksMessage& message, const sensor::SensorState& state,
                const DspParams& params, StreamItems& out);
  void apply_gap_rules(const protocol::PeaksMessage& message, uint16_t missing,
                       const sensor::SensorState& state, const DspParams& params, StreamItems& out);
  // Emits the block of the ramps present (null where absent; not both).
  void emit_block(const protocol::PeaksMessage* up, const protocol::PeaksMessage* down,
                  const sensor::SensorState& state, const DspParams& params, StreamItems& out);
  void end_frame_at_max(uint16_t ramp, uint32_t peaks_per_frame, StreamItems& out);
  bool take_late(const protocol::PeaksMessage& message, uint32_t peaks_per_frame);
  void record_previous(const protocol::PeaksMessage& message);
  void resync(uint64_t frame);

  bool heartbeat_seen_ = false;
  uint64_t last_heartbeat_frame_ = 0;
  uint32_t frame_counter_ = 0;
  bool running_ = false;  // in PointCloud at the last heartbeat, and synchronised
  bool previous_ramp_seen_ = false;
  RampArrival previous_ramp_;
  MissingWindow missing_;  // ramps counted dropped just before the previous one
  bool eof_at_max_emitted_ = false;
  std::optional<protocol::PeaksMessage> pending_up_;

  uint64_t received_ = 0;
  uint64_t dropped_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t late_ = 0;

  log::Throttle drop_warnings_;
  log::Throttle duplicate_warnings_;
  log::Throttle invalid_warnings_;
  log::Throttle late_warnings_;
};

}  // namespace orvane::pipeline
