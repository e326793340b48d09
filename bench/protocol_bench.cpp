// Parsing the sensor's two stream datagrams. A peaks datagram arrives every ramp (16.384 µs at
// the default ramp length), so parsing one must cost a small fraction of that.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "protocol/packet.h"

namespace {

using orvane::protocol::HalvexUdpPacket;

std::vector<uint8_t> random_datagram(uint8_t opcode, size_t payload_size) {
  // The fixed seed gives the same payload bytes on every run, so timings from different runs
  // compare like with like.
  std::mt19937 rng(1);
  std::vector<uint8_t> payload(payload_size);
  // Each draw yields 32 bits and the cast keeps the low 8.
  for (auto& b : payload) b = static_cast<uint8_t>(rng());
  orvane::protocol::PacketHeader h;
  h.sequence_id = 4242;
  return orvane::protocol::encode_datagram(opcode, h, payload);
}

void BM_ParsePeaksDatagram(benchmark::State& state) {
  // Opcode and payload size must describe the same message: 4 goes with PeaksMessage, 5 with
  // HeartbeatMessage.
  auto d = random_datagram(4, orvane::protocol::PeaksMessage::kSize);
  for (auto _ : state) {
    // The result lives for one pass, so its destruction is timed along with the parse.
    auto p = HalvexUdpPacket::parse(d);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ParsePeaksDatagram);

void BM_ParseHeartbeatDatagram(benchmark::State& state) {
  auto d = random_datagram(5, orvane::protocol::HeartbeatMessage::kSize);
  for (auto _ : state) {
    auto p = HalvexUdpPacket::parse(d);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ParseHeartbeatDatagram);

void BM_EncodePeaksDatagram(benchmark::State& state) {
  // Parsed once before the loop, so only encoding is timed.
  auto p = HalvexUdpPacket::parse(random_datagram(4, orvane::protocol::PeaksMessage::kSize));
  // Declared outside the loop so that later passes can reuse its storage.
  std::vector<uint8_t> out;
  for (auto _ : state) {
    p->encode_into(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodePeaksDatagram);

}  // namespace

BENCHMARK_MAIN();
