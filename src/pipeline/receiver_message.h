// What the stream receiver hands to the pipeline: a peaks block (received on its own or embedded
// in a heartbeat) or the sensor-state snapshot decoded from a heartbeat.
#pragma once

#include <variant>
#include <vector>

#include "protocol/payloads.h"
#include "sensor/sensor_state.h"

namespace orvane::pipeline {

using ReceiverMessage = std::variant<protocol::PeaksMessage, sensor::SensorStateRawV1>;

// Moved whole through the bounded channel between the receiver and the pipeline.
using ReceiverBatch = std::vector<ReceiverMessage>;

}  // namespace orvane::pipeline
