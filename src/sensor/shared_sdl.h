// SharedSdlManager: the client's SDL manager, shared between the caller's thread (SDL commands
// from the application) and the background-noise calibration task (its state transitions).
//
// Threads: any thread, every access under `mutex`. No call on the manager waits for the
// network, so the lock is only ever held briefly; never hold it across a co_await.
#pragma once

#include <mutex>
#include <optional>

#include "sensor/sdl_manager.h"

namespace orvane::sensor {

struct SharedSdlManager {
  std::mutex mutex;
  // Present while a client that controls the sensor (not observer-only) is running.
  std::optional<sensor::SdlManager> manager;
};

}  // namespace orvane::sensor
