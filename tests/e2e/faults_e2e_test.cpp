// Fault injection end to end: the stream receiver and the points pipeline against the sensor
// emulator on loopback, one fault per case. Each case checks that the receiver's counters equal
// what the emulator reports it injected, that frames keep coming after the fault, and (under
// the sanitizer builds) that nothing crashes, races or leaks.
#include <chrono>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/halvex_receiver.h"
#include "protocol/packet.h"
#include "sim/halvex_sim.h"
#include "sim/udp_socket.h"
#include "support/live_pipeline.h"
#include "support/receiver_settle.h"
#include "support/sanitizer.h"

namespace orvane::pipeline {
namespace {

using namespace std::chrono_literals;

// Receiver and pipeline on a two-thread runtime, the emulator streaming to the receiver at the
// sensor's real cadence. The channel is deep enough that a descheduled pipeline (a loaded
// machine, a sanitizer build) does not lose batches; where it does, the loss is counted as
// backpressure and does not touch the UDP counters checked here.
class FaultStream {
 public:
  explicit FaultStream(sim::HalvexSimConfig sc) : live_(receiver_config(), at_test_rate(sc)) {}

  // Takes frames until `until` holds for the emulator's report and `frames_after` more frames
  // have arrived after that, or `timeout` passes. Returns the frames taken after `until` held.
  template <typename Until>
  int run(Until until, int frames_after, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int after = 0;
    bool held = false;
    while (after < frames_after && std::chrono::steady_clock::now() < deadline) {
      if (!held) held = until(live_.sim().report());
      if (auto f = live_.frames().recv_for(50ms)) {
        if (held) ++after;
      }
    }
    return after;
  }

  // Stops the emulator, waits until the receiver has read everything still in its socket, and
  // returns the emulator's report.
  sim::SimReport stop_sender() {
    live_.sim().stop();
    orvane::testing::wait_until_receiver_settles(live_.receiver());
    return live_.sim().report();
  }

  HalvexReceiverDropsReport receiver_report() { return live_.receiver().generate_drops_report(); }
  uint16_t port() const { return live_.port(); }

 private:
  static config::HalvexConfig receiver_config() {
    config::HalvexConfig config;
    config.receiver.channel_capacity = 2048;
    return config;
  }
  static sim::HalvexSimConfig at_test_rate(sim::HalvexSimConfig sc) {
    sc.fps = 20;
    sc.rate = orvane::testing::kEmulatorRate;
    return sc;
  }

  orvane::testing::LivePipeline live_;
};

// Datagrams that reached the receiver but do not parse.
uint64_t unparseable(const sim::StreamCounters& c) {
  return c.bad_opcode + c.wrong_size + c.truncated;
}

// The receiver's counters of one stream against the emulator's account of it. Every sequence
// number is the first one, counted received once, or missing (lost, corrupted beyond parsing,
// or still held back for reordering when the emulator stopped). Missing numbers after the last
// one that arrived cannot be seen, so the drop count may fall short by those alone: at most
// `tail` of them.
void expect_counts(const char* name, const sim::StreamCounters& c, uint64_t received,
                   uint64_t drops, uint64_t duplicates, uint64_t tail) {
  SCOPED_TRACE(name);
  ASSERT_GT(c.generated, 0u);
  EXPECT_EQ(c.send_errors + c.no_destination, 0u);
  const uint64_t arrived_unique = c.sent - c.duplicated - unparseable(c);
  const uint64_t missing = c.generated - arrived_unique;
  EXPECT_EQ(received, arrived_unique - 1);
  EXPECT_EQ(duplicates, c.duplicated);
  EXPECT_LE(drops, missing);
  EXPECT_GE(drops + tail, missing);
}

struct FaultCase {
  const char* name;
  sim::DatagramFaults peaks;
  sim::DatagramFaults heartbeats;
  sim::SimEvents events;
  uint64_t tail = 4;  // missing datagrams the end of the run may hide
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, CountersMatchTheEmulatorAndFramesKeepComing) {
  const FaultCase& fc = GetParam();
  sim::HalvexSimConfig sc;
  sc.seed = 11;
  sc.peak_faults = fc.peaks;
  sc.heartbeat_faults = fc.heartbeats;
  sc.events = fc.events;
  FaultStream stream(sc);

  // One-off events happen 0.5 s in; frames must come after them. Random faults run for 1.5 s.
  const bool one_off = fc.events.stall_at_s || fc.events.heartbeat_backwards_at_s;
  int after = stream.run(
      [&](const sim::SimReport& r) {
        return one_off ? r.stalls + r.heartbeat_backwards > 0 : r.emulated_seconds >= 1.0;
      },
      10, orvane::testing::kUnderThreadSanitizer ? 60s : 20s);
  EXPECT_GE(after, 10) << "frames stopped coming after the fault";
  const sim::SimReport sent = stream.stop_sender();
  const HalvexReceiverDropsReport got = stream.receiver_report();

  expect_counts("peaks", sent.peaks, got.dsp_received, got.dsp_udp_drops, got.dsp_duplicates,
                fc.tail);
  expect_counts("heartbeats", sent.heartbeats, got.heartbeat_received, got.heartbeat_udp_drops,
                got.heartbeat_duplicates, fc.tail);
  // Everything the fault case asked for did happen.
  auto injected = [](const sim::DatagramFaults& f, const sim::StreamCounters& c) {
    return (f.loss == 0 || c.lost > 0) && (f.burst_probability == 0 || c.bursts > 0) &&
           (f.duplicate == 0 || c.duplicated > 0) && (f.reorder == 0 || c.reordered > 0) &&
           (f.bad_opcode == 0 || c.bad_opcode > 0) && (f.truncate == 0 || c.truncated > 0) &&
           (f.wrong_size == 0 || c.wrong_size > 0) && (f.flip_crc == 0 || c.flipped_crc > 0);
  };
  EXPECT_TRUE(injected(fc.peaks, sent.peaks));
  EXPECT_TRUE(injected(fc.heartbeats, sent.heartbeats));
  if (fc.events.stall_at_s) EXPECT_EQ(sent.stalls, 1u);
  if (fc.events.heartbeat_backwards_at_s) EXPECT_EQ(sent.heartbeat_backwards, 1u);
}

sim::DatagramFaults loss(double p) { return {.loss = p}; }

INSTANTIATE_TEST_SUITE_P(
    Emulator, Faults,
    ::testing::Values(
        FaultCase{.name = "Loss1Percent", .peaks = loss(0.01), .heartbeats = loss(0.01)},
        FaultCase{
            .name = "Loss10Percent", .peaks = loss(0.10), .heartbeats = loss(0.10), .tail = 8},
        FaultCase{.name = "LossBursts",
                  .peaks = {.burst_probability = 0.002, .burst_length = 12},
                  .tail = 24},
        FaultCase{
            .name = "Duplicates", .peaks = {.duplicate = 0.02}, .heartbeats = {.duplicate = 0.2}},
        // Was counted as a jump of 65534 lost datagrams per overtaken one.
        FaultCase{.name = "Reordering", .peaks = {.reorder = 0.02}, .heartbeats = {.reorder = 0.2}},
        FaultCase{.name = "CorruptedDatagrams",
                  .peaks = {.bad_opcode = 0.005, .wrong_size = 0.005, .flip_crc = 0.005},
                  .heartbeats = {.bad_opcode = 0.15, .flip_crc = 0.15}},
        FaultCase{.name = "TruncatedDatagrams",
                  .peaks = {.truncate = 0.01},
                  .heartbeats = {.truncate = 0.1}},
        FaultCase{.name = "HeartbeatCounterBackwards",
                  .events = {.heartbeat_backwards_at_s = 0.5, .heartbeat_backwards_by = 5}},
        FaultCase{.name = "TwoSecondStall", .events = {.stall_at_s = 0.5, .stall_for_s = 2.0}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// A third party sprays datagrams that do not parse at the stream port while the sensor streams:
// they are dropped without touching any stream counter.
TEST(FaultsThirdParty, GarbageOnTheStreamPortChangesNoCounter) {
  sim::HalvexSimConfig sc;
  sc.seed = 12;
  FaultStream stream(sc);
  auto socket = sim::UdpSocket::bind(sim::Endpoint{0x7f000001, 0});
  ASSERT_TRUE(socket) << socket.error().message();
  const sim::Endpoint to{0x7f000001, stream.port()};

  std::mt19937 rng(5);
  int sent = 0;
  auto deadline = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<uint8_t> garbage(rng() % 400);
    for (auto& b : garbage) b = static_cast<uint8_t>(rng());
    // Some look like stream datagrams: a peaks or heartbeat opcode with a broken length.
    if (!garbage.empty() && rng() % 2 == 0) garbage[0] = rng() % 2 ? 4 : 5;
    if (protocol::HalvexUdpPacket::parse(garbage)) continue;  // only what cannot parse
    ASSERT_TRUE(socket->send_to(garbage, to));
    ++sent;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(sent, 200);
  int after = stream.run([](const sim::SimReport&) { return true; }, 5,
                         orvane::testing::kUnderThreadSanitizer ? 30s : 10s);
  EXPECT_GE(after, 5);
  const sim::SimReport report = stream.stop_sender();
  const HalvexReceiverDropsReport got = stream.receiver_report();
  expect_counts("peaks", report.peaks, got.dsp_received, got.dsp_udp_drops, got.dsp_duplicates, 0);
  expect_counts("heartbeats", report.heartbeats, got.heartbeat_received, got.heartbeat_udp_drops,
                got.heartbeat_duplicates, 0);
}

}  // namespace
}  // namespace orvane::pipeline
