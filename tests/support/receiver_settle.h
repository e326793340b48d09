// Waiting for a receiver to work through what is still in its socket once the sender stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "pipeline/halvex_receiver.h"

namespace orvane::testing {

// Returns once the receiver's counts (received and duplicate datagrams, both streams) have not
// moved for 200 ms; a loaded machine may run the receiver late.
inline void wait_until_receiver_settles(const pipeline::HalvexReceiver& receiver) {
  auto counted = [&] {
    auto r = receiver.generate_drops_report();
    return r.peaks_received + r.peaks_duplicates + r.heartbeat_received + r.heartbeat_duplicates;
  };
  for (uint64_t last = UINT64_MAX, now = counted(); now != last; now = counted()) {
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace orvane::testing
