// What the stream receiver hands to the pipeline: a peaks block (received on its own or embedded
// in a heartbeat) or the sensor-state snapshot decoded from a heartbeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "protocol/payloads.h"
#include "sensor/sensor_state.h"

namespace orvane::pipeline {

using ReceiverMessage = std::variant<protocol::PeaksMessage, sensor::SensorStateRawV1>;

// Moved whole through the bounded channel between the receiver and the pipeline.
using ReceiverBatch = std::vector<ReceiverMessage>;

// Batches are recycled, so that a steady stream allocates none: the receiver takes each new
// batch from the spares (take_batch; an empty one with room for `capacity` messages) and the
// consumer hands a processed batch back (recycle_batch), as does the receiver for a batch it
// drops. The spares are shared by every receiver of the process, under one mutex (taken once
// per batch). When they are empty take_batch allocates a new batch and counts it (`allocated`);
// when they are full recycle_batch frees the batch and counts it (`freed`). They keep 32 batches,
// plus what the live reservations ask for. Any thread.
ReceiverBatch take_batch(size_t capacity);
void recycle_batch(ReceiverBatch&& batch);

// What the spares did since the process started.
struct BatchSpareStats {
  uint64_t reused = 0;     // take_batch() served from the spares
  uint64_t allocated = 0;  // take_batch() allocated (no spare, or one too small)
  uint64_t returned = 0;   // recycle_batch() kept the batch
  uint64_t freed = 0;      // recycle_batch() found the spares full and freed the batch
  size_t kept = 0;         // spares now
};
BatchSpareStats batch_spare_stats();

// Raises the number of spares kept by `batches` while it lives. A receiver holds one for as many
// batches as it can have in flight (its channel, the batches it holds back for a full channel
// and the one it fills), so that a large channel, or several receivers in one process, still
// find a spare for every batch. When it ends the spares beyond the new limit are freed.
class BatchSpareReservation {
 public:
  explicit BatchSpareReservation(size_t batches);
  BatchSpareReservation(const BatchSpareReservation&) = delete;
  BatchSpareReservation& operator=(const BatchSpareReservation&) = delete;
  ~BatchSpareReservation();

 private:
  size_t batches_;
};

}  // namespace orvane::pipeline
