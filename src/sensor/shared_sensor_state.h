// SharedSensorState: the latest heartbeat's sensor-state snapshot, shared between the points
// pipeline (its only writer, once per heartbeat) and every reader (control tasks, calibration,
// the caller).
//
// Threads: any thread; store() takes the write lock, load() the read lock. Both copy a small
// plain value and never block for long.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "sensor/sensor_state.h"

namespace orvane::sensor {

class SharedSensorState {
 public:
  void store(const SensorStateRawV1& raw) {
    std::unique_lock lock(mutex_);
    raw_ = raw;
  }
  // Nothing before the first heartbeat.
  std::optional<SensorStateRawV1> load() const {
    std::shared_lock lock(mutex_);
    return raw_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<SensorStateRawV1> raw_;
};

}  // namespace orvane::sensor
