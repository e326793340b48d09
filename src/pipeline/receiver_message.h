// What the stream receiver hands to the pipeline: a peaks block (received on its own or embedded
// in a heartbeat) or the sensor-state snapshot decoded from a heartbeat.
#pragma once

#include <cstddef>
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
// consumer hands a processed batch back (recycle_batch). The spares are shared by every receiver
// of the process and hold at most 32 batches; a batch beyond them, or one never handed back, is
// freed as usual. Any thread.
ReceiverBatch take_batch(size_t capacity);
void recycle_batch(ReceiverBatch&& batch);

}  // namespace orvane::pipeline
