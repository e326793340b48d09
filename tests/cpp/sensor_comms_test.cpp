// The comms-health monitor: verdicts over the probe window, and the probing task against a fake
// FPGA.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fake_fpga.h"
#include "sensor/comms_monitor.h"
#include "support/log_capture.h"
#include "support/sensor_runtime.h"

namespace orvane::sensor {
namespace {

using namespace std::chrono_literals;
using testing::FakeFpga;
using testing::TestRuntime;
using Clock = std::chrono::steady_clock;

TEST(CommsStatus, VerdictOfAWindow) {
  struct Case {
    uint32_t probes, successes;
    CommsStatus status;
  };
  const Case cases[] = {
      {0, 0, CommsStatus::Unknown},     {1, 0, CommsStatus::Down},
      {100, 0, CommsStatus::Down},      {1, 1, CommsStatus::Unknown},
      {19, 19, CommsStatus::Unknown},   {20, 20, CommsStatus::Healthy},
      {100, 100, CommsStatus::Healthy}, {2, 1, CommsStatus::Degraded},
      {100, 99, CommsStatus::Degraded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}/{}", c.successes, c.probes));
    EXPECT_EQ(comms_status(c.probes, c.successes), c.status);
  }
}

TEST(ProbeWindow, KeepsTheLastHundredOutcomes) {
  ProbeWindow w;
  EXPECT_EQ(w.health(), CommsHealth{});
  for (int i = 0; i < 19; ++i) w.push(true);
  EXPECT_EQ(w.health(), (CommsHealth{19, 19, CommsStatus::Unknown}));
  w.push(true);
  EXPECT_EQ(w.health(), (CommsHealth{20, 20, CommsStatus::Healthy}));
  w.push(false);  // one miss: Degraded until it leaves the window 100 probes later
  for (int i = 0; i < 99; ++i) {
    w.push(true);
    ASSERT_EQ(w.health().status, CommsStatus::Degraded) << i;
  }
  EXPECT_EQ(w.health(), (CommsHealth{99, 100, CommsStatus::Degraded}));
  w.push(true);
  EXPECT_EQ(w.health(), (CommsHealth{100, 100, CommsStatus::Healthy}));
  w.clear();
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(w.health(), CommsHealth{});
}

struct Monitor {
  Monitor(TestRuntime& rt, const std::string& target) {
    auto [io, actor] = spawn_on(rt.executor(), "127.0.0.1:0", target);
    actor_task = actor;
    task = spawn_task(rt.executor(), run_comms_loop(io, sensor, health), "comms monitor");
  }
  ~Monitor() {
    task.abort();
    EXPECT_TRUE(task.join(2s));
    actor_task.abort();
    EXPECT_TRUE(actor_task.join(2s));
  }
  template <typename Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = 3s) {
    auto deadline = Clock::now() + timeout;
    while (!pred(health->load())) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void set_state(protocol::SdlState state) {
    sensor->update([&](SensorStateRawV1& s) { s.sdl.bytes[1] = static_cast<uint8_t>(state); });
  }

  std::shared_ptr<SharedState<SensorStateRawV1>> sensor =
      std::make_shared<SharedState<SensorStateRawV1>>();
  std::shared_ptr<SharedState<CommsHealth>> health = std::make_shared<SharedState<CommsHealth>>();
  TaskHandle actor_task;
  TaskHandle task;
};

TEST(CommsLoop, AnsweringSensorBecomesHealthyAndClearsWhileStreaming) {
  FakeFpga fpga(FakeFpga::answer_reads({1}));
  TestRuntime rt;
  testing::LogCapture logs;
  Monitor m(rt, fpga.address());
  m.set_state(protocol::SdlState::Idle);
  // Unknown while fewer than 20 probes have answered, Healthy from the 20th. (On a slow or
  // sanitised build a probe may genuinely miss the 8 ms limit; the window then reads Degraded
  // until that probe has left it.)
  ASSERT_TRUE(m.wait_for([](const CommsHealth& h) { return h.probes >= 5; }));
  CommsHealth early = m.health->load();
  if (early.probes < 20 && early.successes == early.probes) {
    EXPECT_EQ(early.status, CommsStatus::Unknown);
  }
  ASSERT_TRUE(
      m.wait_for([](const CommsHealth& h) { return h.status == CommsStatus::Healthy; }, 8s));
  EXPECT_GE(m.health->load().probes, 20u);
  EXPECT_EQ(m.health->load().successes, m.health->load().probes);
  EXPECT_TRUE(logs.contains("Comms-health monitor started"));
  auto probes = fpga.received();
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].packet->opcode, 1);
  EXPECT_EQ(probes[0].packet->header.address, 0);
  EXPECT_EQ(probes[0].packet->header.word_bits, 8);

  // Entering PointCloud clears the record at the next turn of the loop and stops the probes: by
  // the time it is cleared, at most the probe in flight and one begun just before the change
  // have gone out.
  const size_t before_change = fpga.count();
  m.set_state(protocol::SdlState::PointCloud);
  ASSERT_TRUE(m.wait_for([](const CommsHealth& h) { return h == CommsHealth{}; }, 1s));
  EXPECT_LE(fpga.count(), before_change + 2);
  std::this_thread::sleep_for(20ms);  // a probe in flight may still land
  const size_t sent = fpga.count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fpga.count(), sent);
  EXPECT_EQ(m.health->load(), CommsHealth{});

  // Leaving PointCloud starts a fresh window.
  m.set_state(protocol::SdlState::Idle);
  ASSERT_TRUE(m.wait_for([](const CommsHealth& h) { return h.probes >= 1; }));
  EXPECT_LT(m.health->load().probes, 20u);
}

TEST(CommsLoop, WindowStaysAtAHundredProbes) {
  FakeFpga fpga(FakeFpga::answer_reads({1}));
  TestRuntime rt;
  Monitor m(rt, fpga.address());
  ASSERT_TRUE(m.wait_for([](const CommsHealth& h) { return h.probes == 100; }, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(m.health->load().probes, 100u);
}

TEST(CommsLoop, LateOrMissingAnswersAreDown) {
  struct Case {
    const char* name;
    FakeFpga::Script script;
  };
  // An answer 12 ms after the request misses the 8 ms limit.
  const Case cases[] = {{"silent", FakeFpga::silent()},
                        {"late", FakeFpga::answer_reads({1}, 12ms)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFpga fpga(c.script);
    TestRuntime rt;
    Monitor m(rt, fpga.address());
    ASSERT_TRUE(m.wait_for([](const CommsHealth& h) { return h.probes >= 3; }));
    CommsHealth h = m.health->load();
    EXPECT_EQ(h.successes, 0u);
    EXPECT_EQ(h.status, CommsStatus::Down);
    // Each probe gives up after 8 ms (then the 10-ms pause), not after the actor's 50-ms
    // deadline: a probe that waited for the actor could never follow the previous one within
    // 50 ms, since timers do not end early. A loaded machine stretches some gaps; the shortest
    // of several shows the probe's own limit.
    ASSERT_TRUE(m.wait_for([&](const CommsHealth& x) { return x.probes >= h.probes + 8; }));
    auto probes = fpga.received();
    ASSERT_GE(probes.size(), 2u);
    auto shortest = probes[1].at - probes[0].at;
    for (size_t i = 1; i < probes.size(); ++i) {
      shortest = std::min(shortest, probes[i].at - probes[i - 1].at);
    }
    EXPECT_LT(shortest, 50ms);
  }
}

TEST(CommsLoop, ActorNotRunningIsDown) {
  TestRuntime rt;
  Monitor m(rt, "[::1]:9");  // the actor cannot connect an IPv4 socket there: disabled
  ASSERT_TRUE(m.wait_for([](const CommsHealth& h) { return h.probes >= 2; }));
  EXPECT_EQ(m.health->load().status, CommsStatus::Down);
}

}  // namespace
}  // namespace orvane::sensor
