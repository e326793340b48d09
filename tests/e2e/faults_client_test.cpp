// Fault injection against the whole sensor client (HalvexClientHandle) and the sensor emulator
// on loopback: lost register responses, a caller that stops taking frames, an emulator restart
// in the middle of the stream, and 500 create/start/stop/free cycles.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/halvex_client_handle.h"
#include "sim/halvex_sim.h"
#include "sim/udp_socket.h"
#include "support/proc_self.h"
#include "support/sanitizer.h"
#include "support/socket_options.h"

namespace orvane::client {
namespace {

using namespace std::chrono_literals;
using sensor::SdlStatus;

uint16_t free_port() {
  auto s = sim::UdpSocket::bind(sim::Endpoint{0x7f000001, 0});
  EXPECT_TRUE(s);
  return s ? s->local()->port : 0;
}

// An emulator streaming to a free loopback port and a client configured for both.
struct Rig {
  explicit Rig(sim::HalvexSimConfig sc, bool observer = false) {
    stream_port = free_port();
    sc.control_addr = "127.0.0.1:0";
    sc.stream_to = "127.0.0.1:" + std::to_string(stream_port);
    auto s = sim::HalvexSim::start(sc);
    EXPECT_TRUE(s) << s.error().message();
    sim = std::move(*s);
    config.receiver.multicast = {"127.0.0.1:" + std::to_string(stream_port), "239.255.48.84",
                                 "127.0.0.1"};
    config.sdl.target_addr = sim->control_endpoint().to_string();
    config.observer_only = observer;
  }
  std::unique_ptr<HalvexClientHandle> start() {
    auto h = HalvexClientHandle::create(config, 2);
    EXPECT_TRUE(h) << h.error().chain();
    if (!h) return nullptr;
    auto started = (*h)->start();
    EXPECT_TRUE(started) << started.error().chain();
    return std::move(*h);
  }

  uint16_t stream_port = 0;
  std::unique_ptr<sim::HalvexSim> sim;
  config::HalvexConfig config;
};

// Waits up to `timeout` for `n` frames; returns how many came.
int take_frames(HalvexClientHandle& h, int n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int got = 0;
  while (got < n && std::chrono::steady_clock::now() < deadline) {
    if (h.receive_frame_for(100ms)) ++got;
  }
  return got;
}

// 30 % of the register-read responses never come: the SDL command still ends Applied (the
// confirmation comes from heartbeats, resends make up for nothing lost here), and time sync,
// whose measurements are register reads retried by the register I/O actor, still converges.
TEST(ClientFaults, LostRegisterResponsesSdlAppliedAndTimeSyncConverges) {
  sim::HalvexSimConfig sc;
  sc.initial_state = protocol::SdlState::Idle;
  sc.control_faults.response_loss = 0.3;
  sc.clock.initial_error_ns = 200'000'000;
  sc.seed = 21;
  Rig rig(sc);
  auto h = rig.start();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->wait_for_heartbeat(5s));

  protocol::SdlCommand cmd;
  ASSERT_TRUE(cmd.configure(protocol::SdlState::PointCloud, protocol::SdlRampLength::V16_384us, 10,
                            45, 0, 6));
  EXPECT_EQ(h->send_sdl_blocking(cmd), SdlStatus::Applied);
  EXPECT_GE(take_frames(*h, 3, 10s), 3);

  // Under a sanitizer or an emulator the round trips jitter more than Good's 100 µs allows: Fair
  // (1 ms) there.
  const auto converged =
      orvane::testing::slowed() ? sensor::SyncQuality::Fair : sensor::SyncQuality::Good;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (h->time_sync_state().quality < converged && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(h->time_sync_state().quality, converged) << "offset " << h->time_sync_state().offset_ns;
  const auto report = rig.sim->report();
  EXPECT_GT(report.control.responses_dropped, 0u);
  h.reset();
}

// The caller stops taking frames for two seconds: the frames that do not fit its buffer of 4
// are counted as dropped, the process's memory stays put, and frames flow again once it
// resumes.
TEST(ClientFaults, CallerThatStopsTakingFramesDropsCountedMemoryBounded) {
  sim::HalvexSimConfig sc;
  sc.initial_state = protocol::SdlState::PointCloud;
  sc.fps = 20;
  sc.rate = orvane::testing::emulator_rate();
  Rig rig(sc, /*observer=*/true);
  auto h = rig.start();
  ASSERT_TRUE(h);
  ASSERT_GE(take_frames(*h, 3, 10s), 3);  // subscribed and streaming
  const uint64_t frames_before = rig.sim->report().pointcloud_frames;
  const size_t rss_before = orvane::testing::resident_kib();
  std::this_thread::sleep_for(2s);
  const uint64_t generated = rig.sim->report().pointcloud_frames - frames_before;
  const size_t rss_after = orvane::testing::resident_kib();
  EXPECT_GE(h->frames_dropped(), generated - 4 - 4) << "generated " << generated;
  EXPECT_LE(h->frames_dropped(), generated + 1);
  // A sanitizer's allocator keeps freed memory aside (AddressSanitizer's quarantine), and an
  // emulator's resident memory grows with the code it translates, so resident memory is measured
  // in the normal, native build only.
  if (!orvane::testing::slowed()) {
    EXPECT_LT(rss_after, rss_before + 8 * 1024) << "resident memory grew while frames piled up";
  }
  EXPECT_GE(take_frames(*h, 3, 5s), 3);
  EXPECT_EQ(h->client().drops_report().backpressure_drops, 0u);
}

// The emulator restarts in the middle of the stream (counters, clock and state start over):
// frames keep coming afterwards, and the sequence numbers starting over are not counted as
// datagrams lost (the emulator lost none).
TEST(ClientFaults, EmulatorRestartMidStreamFramesResume) {
  sim::HalvexSimConfig sc;
  sc.initial_state = protocol::SdlState::PointCloud;
  sc.fps = 20;
  sc.rate = orvane::testing::emulator_rate();
  sc.events.restart_at_s = 1.0;
  Rig rig(sc, /*observer=*/true);
  auto h = rig.start();
  ASSERT_TRUE(h);
  ASSERT_TRUE(rig.sim->wait_until([](const sim::SimReport& r) { return r.restarts == 1; }, 10s));
  while (h->try_receive_frame()) {
  }
  EXPECT_GE(take_frames(*h, 5, 10s), 5) << "no frames after the restart";
  const auto sent = rig.sim->report();
  const auto got = h->client().drops_report();
  EXPECT_EQ(sent.peaks.lost + sent.heartbeats.lost, 0u);
  // The receiver tells the restart from a loss by the kernel's receive times; where the system
  // gives none (qemu-user 7.2) it counts the jump as lost, by design.
  if (orvane::testing::kernel_receive_timestamps()) {
    EXPECT_EQ(got.peaks_udp_drops, 0u);
    EXPECT_EQ(got.heartbeat_udp_drops, 0u);
  }
}

// 500 create/start/stop/free cycles leave no file descriptor and no thread behind.
TEST(ClientLifecycle, FiveHundredCyclesLeaveNoDescriptorOrThread) {
  sim::HalvexSimConfig sc;
  sc.initial_state = protocol::SdlState::Idle;
  Rig rig(sc);
  auto cycle = [&](int i) {
    auto h = HalvexClientHandle::create(rig.config, 2);
    ASSERT_TRUE(h) << "cycle " << i << ": " << h.error().chain();
    ASSERT_TRUE((*h)->start()) << "cycle " << i;
    if (i % 50 == 0) (void)(*h)->wait_for_heartbeat(2s);
    (*h)->stop();
  };
  cycle(0);
  const size_t fds = orvane::testing::open_fd_count();
  const size_t threads = orvane::testing::thread_count();
  for (int i = 1; i <= 500; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(orvane::testing::open_fd_count(), fds);
  EXPECT_EQ(orvane::testing::thread_count_settled(threads), threads);
}

}  // namespace
}  // namespace orvane::client
