// Fault injection end to end: the client's data path (the stream receiver, the points pipeline
// and a frame subscription) against the sensor emulator on loopback, one fault per case. Each
// case judges what a user gets: frames at the configured rate, each with its full set of point
// slots drawn from one frame's ramps, indices and time stamps that go forward, the scene's wall
// where it stands; and it checks that the receiver's and the sequencer's counters agree with what
// the emulator reports it injected (and, under the sanitizer builds, that nothing crashes, races
// or leaks).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/halvex_receiver.h"
#include "protocol/packet.h"
#include "sensor/sensor_state.h"
#include "sim/halvex_sim.h"
#include "sim/udp_socket.h"
#include "support/live_pipeline.h"
#include "support/receiver_settle.h"
#include "support/sanitizer.h"
#include "support/socket_options.h"

namespace orvane::pipeline {
namespace {

using namespace std::chrono_literals;

constexpr float kFps = 10.0f;
constexpr double kWallM = 20.0;

// What the test keeps of one frame; the points are judged as the frame arrives.
struct FrameSeen {
  uint32_t index = 0;
  double stamp_s = 0;  // the frame's time stamp (sensor clock)
  std::chrono::steady_clock::time_point arrived;
  size_t points = 0;
  size_t valid = 0;
  size_t off_wall = 0;        // valid points more than 1 cm off the wall
  size_t outside_period = 0;  // points stamped beyond one frame period after the frame start
};

FrameSeen judge(const frame::OrvaneFrameWrapper& f) {
  FrameSeen seen{.index = f.header.frame_index,
                 .stamp_s = static_cast<double>(f.header.timestamp_seconds) +
                            f.header.timestamp_nanoseconds * 1e-9,
                 .arrived = std::chrono::steady_clock::now(),
                 .points = f.n_points()};
  const auto period_ns = static_cast<uint32_t>(1e9 / kFps);
  for (const frame::PointDataWrapper& p : f.points) {
    seen.outside_period += p.nanosecs_since_frame >= period_ns;
    if (!p.is_valid()) continue;
    ++seen.valid;
    // Along the point's own ray the wall x = kWallM lies at kWallM · r / x.
    const double r = std::sqrt(double{p.x} * p.x + double{p.y} * p.y + double{p.z} * p.z);
    seen.off_wall += std::abs(r - kWallM * r / p.x) > 0.01;
  }
  return seen;
}

// Receiver and pipeline on a two-thread runtime, the emulator streaming a flat wall to the
// receiver at the sensor's real cadence (a fifth of it under ThreadSanitizer). Invalid points
// are kept, so every frame carries all its slots. The channel is deep enough that a descheduled
// pipeline (a loaded machine, a sanitizer build) does not lose batches; where it does, the loss
// is counted as backpressure and does not touch the UDP counters checked here.
class FaultStream {
 public:
  explicit FaultStream(sim::HalvexSimConfig sc) : live_(pipeline_config(), at_test_rate(sc)) {}

  // Takes frames until `until` holds for the emulator's report and `frames_after` more frames
  // have arrived after that, or `timeout` passes. Returns every frame taken after the first
  // (the stream may start in the middle of a frame).
  template <typename Until>
  std::vector<FrameSeen> run(Until until, int frames_after, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<FrameSeen> frames;
    int after = 0;
    bool held = false, first = true;
    while (after < frames_after && std::chrono::steady_clock::now() < deadline) {
      if (!held) held = until(live_.sim().report());
      if (auto f = live_.frames().recv_for(50ms)) {
        if (std::exchange(first, false)) continue;
        frames.push_back(judge(**f));
        if (held) ++after;
      }
    }
    return frames;
  }

  // Stops the emulator, waits until the receiver has read everything still in its socket, and
  // returns the emulator's report.
  sim::SimReport stop_sender() {
    live_.sim().stop();
    orvane::testing::wait_until_receiver_settles(live_.receiver());
    return live_.sim().report();
  }

  HalvexReceiverDropsReport receiver_report() { return live_.receiver().generate_drops_report(); }
  // Stops the pipeline first: the sequencer's counters belong to its task.
  PeakSequencerDropsReport sequencer_report() {
    live_.stop();
    return live_.pipeline().sequencer_report();
  }
  uint16_t port() const { return live_.port(); }

 private:
  static config::HalvexConfig pipeline_config() {
    config::HalvexConfig config;
    config.receiver.channel_capacity = 2048;
    config.frame_assembler.filter_invalid_points = false;
    return config;
  }
  static sim::HalvexSimConfig at_test_rate(sim::HalvexSimConfig sc) {
    sc.fps = kFps;
    sc.scene = sim::Scene::wall(kWallM);
    sc.rate = orvane::testing::emulator_rate();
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

// The sequencer's ramp counts against the emulator's report. Every ramp travels in a peaks
// datagram, except the first ramp of each frame, which travels in the heartbeat: a heartbeat that
// is lost, does not parse or arrives after the next one (its ramp belongs to a frame already
// gone) leaves its ramp dropped. The sequencer starts at the first heartbeat, so what happened
// to the ramps before it is not in its counts; the allowance covers that and the tail.
void expect_sequencer_counts(const PeakSequencerDropsReport& got, const sim::SimReport& sent,
                             uint64_t tail) {
  const sim::StreamCounters& p = sent.peaks;
  const sim::StreamCounters& h = sent.heartbeats;
  const auto near = [](uint64_t n) { return static_cast<double>(n) * 0.03 + 200.0; };
  const uint64_t dropped = p.lost + unparseable(p) + h.lost + unparseable(h) + h.reordered;
  EXPECT_NEAR(static_cast<double>(got.dropped), static_cast<double>(dropped),
              near(dropped) + static_cast<double>(tail));
  EXPECT_LE(got.late, p.reordered);
  EXPECT_NEAR(static_cast<double>(got.late), static_cast<double>(p.reordered), near(p.reordered));
  const uint64_t duplicates = p.duplicated + h.duplicated;
  EXPECT_LE(got.duplicates, duplicates);
  EXPECT_NEAR(static_cast<double>(got.duplicates), static_cast<double>(duplicates),
              near(duplicates));
}

struct FaultCase {
  const char* name = "";
  sim::DatagramFaults peaks{};
  sim::DatagramFaults heartbeats{};
  sim::SimEvents events{};
  uint64_t tail = 4;  // missing datagrams the end of the run may hide
  // A ramp pair lost whole leaves its slots out of the frame, and so does a frame boundary that
  // had to be inferred from a lower ramp count (the pending up ramp of the old frame is given
  // up): the share of a frame's slots that must be there.
  double slot_share = 1.0;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, FramesSurviveAndCountersMatchTheEmulator) {
  const FaultCase& fc = GetParam();
  if (fc.events.restart_at_s && !orvane::testing::kernel_receive_timestamps()) {
    GTEST_SKIP() << orvane::testing::kNoKernelTimestamps;
  }
  sim::HalvexSimConfig sc;
  sc.seed = 11;
  sc.peak_faults = fc.peaks;
  sc.heartbeat_faults = fc.heartbeats;
  sc.events = fc.events;
  FaultStream stream(sc);

  // One-off events happen 0.5 s in; frames must come after them. Random faults run for 1.5 s.
  const bool one_off =
      fc.events.stall_at_s || fc.events.heartbeat_backwards_at_s || fc.events.restart_at_s;
  const std::vector<FrameSeen> frames = stream.run(
      [&](const sim::SimReport& r) {
        return one_off ? r.stalls + r.heartbeat_backwards + r.restarts > 0
                       : r.emulated_seconds >= 1.5;
      },
      10, orvane::testing::heavily_slowed() ? 90s : 30s);
  const sim::SimReport sent = stream.stop_sender();
  const HalvexReceiverDropsReport got = stream.receiver_report();
  const PeakSequencerDropsReport sequenced = stream.sequencer_report();

  // Every frame whole, from one frame's ramps, and the wall where it stands.
  // About five before a one-off event (it comes 0.5 s in; the first frame is skipped) and ten
  // after it.
  ASSERT_GE(frames.size(), 10u) << "frames stopped coming";
  const uint32_t slots = sensor::peaks_per_frame(20, kFps, 45.0f) / 2 * 8;
  const auto fewest =
      static_cast<size_t>(std::min(fc.slot_share * slots, static_cast<double>(slots) - 2 * 8));
  for (const FrameSeen& f : frames) {
    SCOPED_TRACE(::testing::Message() << "frame " << f.index);
    EXPECT_LE(f.points, slots);
    EXPECT_GE(f.points, fewest);
    EXPECT_EQ(f.outside_period, 0u);
    EXPECT_GE(f.valid, f.points / 2);
    EXPECT_EQ(f.off_wall, 0u);
  }
  // One frame period between consecutive frames, indices and time stamps going forward. A stall
  // leaves one longer gap; a restart or a frame counter that jumps back starts the numbering
  // (and, after a restart, the sensor's clock) over once.
  const double period = 1.0 / kFps;
  int long_gaps = 0, restarts = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    const FrameSeen& a = frames[i - 1];
    const FrameSeen& b = frames[i];
    SCOPED_TRACE(::testing::Message() << "frames " << a.index << " -> " << b.index);
    if (b.index <= a.index || b.stamp_s <= a.stamp_s) {
      ++restarts;
      continue;
    }
    const double dt = b.stamp_s - a.stamp_s;
    if (std::abs(dt - period) > 0.1 * period) {
      ++long_gaps;
      EXPECT_GT(dt, period) << "a frame ended early";
    } else {
      EXPECT_EQ(b.index, a.index + 1);
    }
  }
  EXPECT_EQ(long_gaps, fc.events.stall_at_s ? 1 : 0);
  EXPECT_EQ(restarts, fc.events.restart_at_s || fc.events.heartbeat_backwards_at_s ? 1 : 0);
  if (!one_off && !orvane::testing::slowed()) {
    // Frames arrive at the configured rate in wall time too (not judged under a sanitizer or an
    // emulator, where the pipeline's pace follows the machine's load) (the emulator runs at
    // emulator_rate()).
    const double wall =
        std::chrono::duration<double>(frames.back().arrived - frames.front().arrived).count();
    const double fps =
        static_cast<double>(frames.size() - 1) / wall / orvane::testing::emulator_rate();
    EXPECT_NEAR(fps, kFps, 1.0);
  }

  expect_counts("peaks", sent.peaks, got.peaks_received, got.peaks_udp_drops, got.peaks_duplicates,
                fc.tail);
  // A restarted sensor numbers its heartbeats from 0 again, a few numbers behind the last ones:
  // the receiver takes them for late or repeated datagrams until the numbers pass the old ones.
  if (!fc.events.restart_at_s) {
    expect_counts("heartbeats", sent.heartbeats, got.heartbeat_received, got.heartbeat_udp_drops,
                  got.heartbeat_duplicates, fc.tail);
  }
  // Whole frames of ramps pass unseen during a stall, a restart or a counter jump: the
  // sequencer's counts are judged for the random faults.
  if (!one_off) expect_sequencer_counts(sequenced, sent, fc.tail);
  // Everything the fault case asked for did happen.
  auto injected = [](const sim::DatagramFaults& f, const sim::StreamCounters& c) {
    return (f.loss == 0 || c.lost > 0) && (f.burst_probability == 0 || c.bursts > 0) &&
           (f.duplicate == 0 || c.duplicated > 0) && (f.reorder == 0 || c.reordered > 0) &&
           (f.bad_opcode == 0 || c.bad_opcode > 0) && (f.truncate == 0 || c.truncated > 0) &&
           (f.wrong_size == 0 || c.wrong_size > 0) && (f.flip_crc == 0 || c.flipped_crc > 0);
  };
  EXPECT_TRUE(injected(fc.peaks, sent.peaks));
  EXPECT_TRUE(injected(fc.heartbeats, sent.heartbeats));
  if (fc.events.stall_at_s) {
    EXPECT_EQ(sent.stalls, 1u);
  }
  if (fc.events.heartbeat_backwards_at_s) {
    EXPECT_EQ(sent.heartbeat_backwards, 1u);
  }
  if (fc.events.restart_at_s) {
    EXPECT_EQ(sent.restarts, 1u);
  }
}

sim::DatagramFaults loss(double p) { return {.loss = p}; }

INSTANTIATE_TEST_SUITE_P(
    Emulator, Faults,
    ::testing::Values(
        FaultCase{.name = "Loss1Percent",
                  .peaks = loss(0.01),
                  .heartbeats = loss(0.01),
                  .slot_share = 0.995},
        FaultCase{.name = "Loss10Percent",
                  .peaks = loss(0.10),
                  .heartbeats = loss(0.10),
                  .tail = 8,
                  .slot_share = 0.95},
        FaultCase{.name = "LossBursts",
                  .peaks = {.burst_probability = 0.002, .burst_length = 12},
                  .tail = 24,
                  .slot_share = 0.95},
        FaultCase{
            .name = "Duplicates", .peaks = {.duplicate = 0.02}, .heartbeats = {.duplicate = 0.2}},
        // An overtaken ramp is late: neither a frame boundary nor a frame's worth of lost ramps.
        FaultCase{.name = "Reordering", .peaks = {.reorder = 0.02}, .heartbeats = {.reorder = 0.2}},
        FaultCase{.name = "ReorderingEightDeep",
                  .peaks = {.reorder = 0.02, .reorder_depth = 8},
                  .heartbeats = {.reorder = 0.1},
                  .tail = 16},
        FaultCase{.name = "CorruptedDatagrams",
                  .peaks = {.bad_opcode = 0.005, .wrong_size = 0.005, .flip_crc = 0.005},
                  .heartbeats = {.bad_opcode = 0.15, .flip_crc = 0.15},
                  .slot_share = 0.995},
        FaultCase{.name = "TruncatedDatagrams",
                  .peaks = {.truncate = 0.01},
                  .heartbeats = {.truncate = 0.1},
                  .slot_share = 0.995},
        FaultCase{.name = "AllRandomFaultsAtOnce",
                  .peaks = {.loss = 0.01,
                            .burst_probability = 0.0005,
                            .burst_length = 8,
                            .duplicate = 0.01,
                            .reorder = 0.01,
                            .reorder_depth = 4,
                            .bad_opcode = 0.002,
                            .wrong_size = 0.002,
                            .truncate = 0.002,
                            .flip_crc = 0.002},
                  .heartbeats = {.loss = 0.05, .duplicate = 0.05, .reorder = 0.05},
                  .tail = 16,
                  .slot_share = 0.98},
        FaultCase{.name = "HeartbeatCounterBackwards",
                  .events = {.heartbeat_backwards_at_s = 0.5, .heartbeat_backwards_by = 5}},
        FaultCase{.name = "TwoSecondStall", .events = {.stall_at_s = 0.5, .stall_for_s = 2.0}},
        FaultCase{.name = "EmulatorRestart", .events = {.restart_at_s = 0.5}}),
    [](const ::testing::TestParamInfo<FaultCase>& param_info) { return param_info.param.name; });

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
  auto frames = stream.run([](const sim::SimReport&) { return true; }, 5,
                           orvane::testing::heavily_slowed() ? 30s : 10s);
  EXPECT_GE(frames.size(), 5u);
  const sim::SimReport report = stream.stop_sender();
  const HalvexReceiverDropsReport got = stream.receiver_report();
  expect_counts("peaks", report.peaks, got.peaks_received, got.peaks_udp_drops,
                got.peaks_duplicates, 0);
  expect_counts("heartbeats", report.heartbeats, got.heartbeat_received, got.heartbeat_udp_drops,
                got.heartbeat_duplicates, 0);
}

}  // namespace
}  // namespace orvane::pipeline
