// The emulator's stream generated in-process (no sockets, no pacing) and decoded into receiver
// batches the way the stream receiver builds them: peaks blocks in batches of `batch_size`, and
// each heartbeat flushing the batch and travelling as its own batch (state snapshot, then its
// embedded peaks block). Used by pipeline tests and the pipeline benchmark.
#pragma once

#include <cstdint>
#include <vector>

#include "pipeline/receiver_message.h"
#include "protocol/packet.h"
#include "sim/sensor_model.h"

namespace orvane::testing {

struct SimStream {
  std::vector<pipeline::ReceiverBatch> batches;
  uint64_t ramps = 0;  // peaks blocks, embedded ones included
  uint64_t heartbeats = 0;
};

// The stream from emulated time 0 up to (not including) the heartbeat of frame `frames`.
inline SimStream synthesize_stream(const sim::HalvexSimConfig& config, uint64_t frames,
                                   size_t batch_size = 32) {
  sim::SensorModel model(config, 1'700'000'000'000'000'000);
  SimStream s;
  pipeline::ReceiverBatch batch;
  auto flush = [&] {
    if (!batch.empty()) s.batches.push_back(std::move(batch));
    batch = {};
  };
  std::vector<sim::OutDatagram> out;
  int64_t until = 0;
  for (;;) {
    out.clear();
    until += 1'000'000;  // 1 ms of emulated time at a time
    model.generate(until, 1 << 20, out);
    for (const sim::OutDatagram& d : out) {
      auto packet = protocol::HalvexUdpPacket::parse(d.data());
      if (!packet) continue;
      if (const auto* peaks = std::get_if<protocol::PeaksMessage>(&packet->payload)) {
        batch.emplace_back(*peaks);
        ++s.ramps;
        if (batch.size() >= batch_size) flush();
      } else if (const auto* hb = std::get_if<protocol::HeartbeatMessage>(&packet->payload)) {
        if (s.heartbeats >= frames) {
          flush();
          return s;
        }
        flush();
        batch.emplace_back(sensor::SensorStateRawV1::from_heartbeat(*hb, hb->total_frame_count()));
        batch.emplace_back(hb->embedded_peaks());
        ++s.heartbeats;
        ++s.ramps;
        flush();
      }
    }
  }
}

}  // namespace orvane::testing
