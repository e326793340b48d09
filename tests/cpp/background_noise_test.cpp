// Background-noise calibration: the factory mask table, the refinement arithmetic, the capture
// through the peak-dump tee, the refine job against a scripted sensor, and both jobs end to end
// against the Halvex emulator on loopback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ip/udp.hpp>

#include "calibration/background_noise.h"
#include "calibration/whiten_mask.h"
#include "pipeline/halvex_receiver.h"
#include "pipeline/peak_dump_tee.h"
#include "pipeline/points_pipeline.h"
#include "sensor/sdl_manager.h"
#include "sim/halvex_sim.h"
#include "support/log_capture.h"
#include "support/sanitizer.h"
#include "support/sensor_runtime.h"

namespace orvane::calibration {
namespace {

using namespace std::chrono_literals;
using pipeline::ReceiverBatch;
using protocol::SdlState;
using testing::TestRuntime;

// ---- Factory masks --------------------------------------------------------------------------

TEST(WhitenMask, TableHoldsTheTenBoxesInOrder) {
  const char* boxes[] = {"HVX-30-000", "HVX-30-002", "HVX-30-004", "HVX-30-005", "HVX-30-006",
                         "HVX-30-008", "HVX-30-009", "HVX-30-010", "HVX-30-011", "HVX-30-013"};
  ASSERT_EQ(whiten_masks().size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(whiten_masks()[i].box(), boxes[i]);
    EXPECT_EQ(whiten_mask(boxes[i]), &whiten_masks()[i]);
  }
  for (const char* missing :
       {"HVX-30-001", "HVX-30-0000", "HVX-30-00", "hvx-30-000", "", "SIM-SW"}) {
    EXPECT_EQ(whiten_mask(missing), nullptr) << missing;
  }
  for (size_t i = 0; i < 10; ++i) {
    for (size_t j = i + 1; j < 10; ++j) {
      EXPECT_FALSE(std::ranges::equal(whiten_masks()[i].bytes(), whiten_masks()[j].bytes()));
    }
  }
}

TEST(WhitenMask, EveryChannelHasTheFactoryShape) {
  for (const WhitenMask& m : whiten_masks()) {
    for (size_t c = 0; c < kMaskChannels; ++c) {
      SCOPED_TRACE(fmt::format("{} channel {}", m.box(), c));
      auto w = m.channel(c);
      EXPECT_EQ(w.data(), m.bytes().data() + c * kMaskBins);
      const size_t low = std::ranges::find_if(w, [](uint8_t v) { return v != 0; }) - w.begin();
      const size_t high =
          std::find_if(w.rbegin(), w.rend(), [](uint8_t v) { return v != 0; }) - w.rbegin();
      EXPECT_GE(low, 7u);
      EXPECT_LE(low, 21u);
      EXPECT_GE(high, 5u);
      EXPECT_LE(high, 18u);
      const auto top = std::ranges::max_element(w);
      EXPECT_GE(*top, 249);
      EXPECT_LE(*top, 253);
      const auto at = top - w.begin();
      EXPECT_GE(at, 1880);
      EXPECT_LE(at, 2200);
      // Outside the middle, the body lies mostly between 70 and 160 (zeroed stretches aside).
      size_t body = 0, in_range = 0;
      for (size_t j = 100; j < kMaskBins - 100; ++j) {
        if (j >= 1880 && j <= 2200) continue;
        body++;
        in_range += w[j] >= 70 && w[j] <= 160;
      }
      EXPECT_GE(in_range, body * 90 / 100);
    }
  }
}

TEST(WhitenMask, RecordedFactsOfBox000) {
  const WhitenMask& m = *whiten_mask("HVX-30-000");
  const std::vector<uint8_t> first40 = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   0,  2,  3,
                                        4,  6,  8,  4,  14, 17, 21, 26, 29, 35, 40,  44, 50, 55,
                                        61, 68, 71, 75, 78, 84, 89, 91, 94, 98, 101, 104};
  EXPECT_TRUE(std::ranges::equal(m.channel(0).first(40), first40));
  auto ch1 = m.channel(1);
  for (auto [first, last] : {std::pair{1491, 1572}, std::pair{2524, 2605}}) {
    EXPECT_NE(ch1[first - 1], 0);
    EXPECT_NE(ch1[last + 1], 0);
    for (int j = first; j <= last; ++j) EXPECT_EQ(ch1[j], 0) << j;
  }
}

TEST(WhitenMaskDeathTest, ChannelOutOfRange) {
  EXPECT_DEATH(whiten_masks()[0].channel(8), "channel 8 out of range");
}

// ---- refine_channel -------------------------------------------------------------------------

struct Spectrum {
  std::vector<uint16_t> bins;
  std::vector<uint32_t> powers;
  void add(uint32_t bin, uint32_t power) {
    bins.push_back(static_cast<uint16_t>(bin));
    powers.push_back(power);
  }
};

// Every bin captured once at `level`, except the given overrides.
Spectrum flat(uint32_t level) {
  Spectrum s;
  for (uint32_t j = 0; j < kMaskBins; ++j) s.add(j, level);
  return s;
}

TEST(RefineChannel, ReciprocalTable) {
  EXPECT_EQ(kReciprocalTable[0], 255);
  EXPECT_EQ(kReciprocalTable[1], 254);
  EXPECT_EQ(kReciprocalTable[255], 127);
  EXPECT_EQ(kReciprocalTable[128], 65280 / 384);
}

TEST(RefineChannel, Cases) {
  std::vector<uint8_t> m(kMaskBins, 200);
  const uint32_t noise = 2048;  // floor 2

  // A flat spectrum converges at once; a power-of-two level gives exactly 255.
  for (uint32_t level : {16u * 256, 16u * 300, 16u * 511, 16u * 3}) {
    SCOPED_TRACE(level);
    Spectrum s = flat(level);
    RefinedChannel r = refine_channel(m, s.bins, s.powers, noise);
    EXPECT_TRUE(r.converged);
    for (size_t j = 0; j < kMaskBins; ++j) {
      ASSERT_GE(r.mask[j], 253 * 200 / 256);
      ASSERT_LE(r.mask[j], 255 * 200 / 256);
    }
    if (level == 16u * 256) {
      EXPECT_EQ(r.mask[7], 255 * 200 / 256);
    }
  }

  // One bin at twice the smallest q: weight 127, not converged; only that bin changes.
  for (uint32_t g : {3u, 256u}) {
    SCOPED_TRACE(g);
    Spectrum s = flat(16 * g);
    s.add(1234, 16 * 2 * g);
    RefinedChannel r = refine_channel(m, s.bins, s.powers, noise);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.mask[1234], 127 * 200 / 256);
  }
  {
    // For a large g the weight falls to 128 (not converged) already just below 2 g.
    const uint32_t g = 1u << 20;
    Spectrum s = flat(16 * g);
    s.add(99, 16 * static_cast<uint32_t>(1.985 * g));
    std::vector<uint8_t> ones(kMaskBins, 255);
    RefinedChannel r = refine_channel(ones, s.bins, s.powers, noise);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.mask[99], 128 * 255 / 256);
  }
  {
    // Uncaptured bins sit at the noise floor; a mask shorter than 4096 leaves zeros beyond;
    // bins ≥ 4096 and powers without a bin are ignored.
    Spectrum s;
    s.add(10, 16 * 8);  // q 8 = 4 × floor: weight 63
    s.add(5000, 1u << 30);
    s.powers.push_back(1u << 30);
    std::vector<uint8_t> short_mask(100, 255);
    RefinedChannel r = refine_channel(short_mask, s.bins, s.powers, noise);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.mask[10], 63 * 255 / 256);
    EXPECT_EQ(r.mask[11], 255 * 255 / 256);
    EXPECT_EQ(r.mask[100], 0);
    EXPECT_EQ(r.mask[4095], 0);
  }
}

// ---- A scripted sensor ----------------------------------------------------------------------

// Stands in for the sensor and the pipeline: applies every SDL command the manager sends in its
// next heartbeat (published every 5 ms into the shared state), and after each change to
// PointCloud streams `messages_per_stream` peaks messages through the tee, as the pipeline task
// would, 32 per heartbeat.
class ScriptedSensor {
 public:
  ScriptedSensor(TestRuntime& rt, uint32_t messages_per_stream, uint16_t noise,
                 uint16_t channel3_noise)
      : control(std::make_shared<pipeline::PeakDumpControl>()),
        state(std::make_shared<sensor::SharedSensorState>()),
        sdl(std::make_shared<sensor::SharedSdlManager>()),
        tee_(control),
        messages_per_stream_(messages_per_stream),
        noise_(noise),
        channel3_noise_(channel3_noise),
        mask_socket_(rt.ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    auto [handle, task] =
        sensor::spawn_on(rt.executor(), "127.0.0.1:0",
                         "127.0.0.1:" + std::to_string(mask_socket_.local_endpoint().port()));
    io.emplace(handle);
    io_task_.emplace(std::move(task));
    sdl->manager.emplace(
        [this](std::vector<uint8_t> datagram) -> Result<void> {
          std::lock_guard lock(mu_);
          std::memcpy(pending_.bytes.data(), datagram.data() + 11, protocol::SdlCommand::kSize);
          has_pending_ = true;
          return {};
        },
        std::chrono::seconds(2), 5);
    raw_.product_id = 4;
    raw_.sdl.bytes = {3, static_cast<uint8_t>(SdlState::Idle), 20, 0xC2, 0x01, 0, 0, 60, 2};
    state->store(raw_);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedSensor() {
    stop_ = true;
    thread_.join();
    sdl->manager.reset();
  }

  SdlState sensor_state() {
    std::lock_guard lock(mu_);
    return static_cast<SdlState>(raw_.sdl.bytes[1]);
  }
  int streams() const { return streams_.load(); }

  std::shared_ptr<pipeline::PeakDumpControl> control;
  std::shared_ptr<sensor::SharedSensorState> state;
  std::shared_ptr<sensor::SharedSdlManager> sdl;
  std::optional<sensor::RegisterIoHandle> io;

 private:
  void loop() {
    uint32_t sent = 0;
    while (!stop_) {
      std::this_thread::sleep_for(5ms);
      bool streaming;
      {
        std::lock_guard lock(mu_);
        if (has_pending_) {
          has_pending_ = false;
          std::copy_n(pending_.bytes.begin(), 8, raw_.sdl.bytes.begin() + 1);
          if (raw_.is_streaming()) {
            sent = 0;
            streams_++;
          }
        }
        raw_.sdl.bytes[0] = 3;  // applied
        raw_.heartbeat_frame_counter++;
        state->store(raw_);
        streaming = raw_.is_streaming();
      }
      // Peaks flow only while a capture listens, so that none are lost before it starts.
      tee_.poll_control();
      ReceiverBatch batch{raw_};
      while (streaming && tee_.has_sink() && sent < messages_per_stream_ && batch.size() < 32) {
        batch.emplace_back(peaks(sent++));
      }
      tee_.forward(batch);
    }
  }

  // Flat levels at the noise floor (the floor is noise / 1024; the level 16 times that).
  protocol::PeaksMessage peaks(uint32_t i) const {
    protocol::PeaksMessage m;
    m.set_ramp_count(static_cast<uint16_t>(i));
    for (size_t c = 0; c < 8; ++c) {
      const uint16_t noise = c == 3 ? channel3_noise_ : noise_;
      m.set_peak(c, {noise, static_cast<uint16_t>((i * 37 + c) % 4096), 0,
                     static_cast<uint32_t>(noise / 1024 * 16), 0});
    }
    return m;
  }

  pipeline::PeakDumpTee tee_;
  const uint32_t messages_per_stream_;
  const uint16_t noise_, channel3_noise_;
  asio::ip::udp::socket mask_socket_;  // receives the mask writes (never read)
  std::optional<sensor::TaskHandle> io_task_;
  std::mutex mu_;
  sensor::SensorStateRawV1 raw_;
  protocol::SdlCommand pending_;
  bool has_pending_ = false;
  std::atomic<int> streams_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const BackgroundNoiseTiming kFast{20ms, 500ms, 5ms};

Result<std::string> refine(TestRuntime& rt, ScriptedSensor& s, uint32_t iterations) {
  return rt.run(run_refine_background_noise(*s.io, s.sdl, s.state, s.control, "HVX-30-000",
                                            iterations, kFast),
                10s);
}

TEST(RefineJob, ZeroIterationsWritesTheDefaultAndReturns) {
  TestRuntime rt;
  ScriptedSensor s(rt, 1000, 65535, 65535);
  auto r = refine(rt, s, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "refinement finished 0 iteration(s) with 0/8 channels converged");
  EXPECT_EQ(s.streams(), 0);
  EXPECT_EQ(s.sensor_state(), SdlState::Idle);
}

TEST(RefineJob, CaptureNeedsEightHundredPeaks) {
  {
    SCOPED_TRACE("99 messages: 792 peaks");
    TestRuntime rt;
    ScriptedSensor s(rt, 99, 65535, 65535);
    auto r = refine(rt, s, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "background-noise capture collected only 792 peak(s) (need at least 800); is the "
              "sensor streaming and the calibration window covered?");
    EXPECT_EQ(s.sensor_state(), SdlState::Idle);  // restored
  }
  {
    SCOPED_TRACE("100 messages: 800 peaks, flat at the floor: converged at once");
    TestRuntime rt;
    ScriptedSensor s(rt, 100, 65535, 65535);
    auto r = refine(rt, s, 3);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "refinement converged: all 8 channels after 1 iteration(s)");
    EXPECT_EQ(s.sensor_state(), SdlState::Idle);
  }
}

TEST(RefineJob, ChannelWithoutUsableNoiseFloorIsSkipped) {
  testing::LogCapture logs;
  TestRuntime rt;
  ScriptedSensor s(rt, 200, 65535, 1023);
  auto r = refine(rt, s, 2);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "refinement finished 2 iteration(s) with 7/8 channels converged");
  EXPECT_EQ(s.streams(), 2);
  EXPECT_EQ(logs.count("channel 3 has no usable noise floor (peaks=200, max_noise=1023)"), 2u);
}

TEST(Capture, StopsAtTheBatchThatReachesTheLimit) {
  TestRuntime rt;
  ScriptedSensor s(rt, 1'000'000, 65535, 65535);
  // Streaming starts with the first PointCloud command.
  auto t = rt.run(transition_to(s.sdl, s.state, SdlState::PointCloud, 5ms));
  ASSERT_TRUE(t) << t.error().message();
  const auto start = std::chrono::steady_clock::now();
  NoiseCapture c = rt.run(capture_background_noise(s.control, 10s), 15s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_GE(c.peaks, kCapturePeakLimit);
  EXPECT_LT(c.peaks, kCapturePeakLimit + 32 * 8);
  EXPECT_EQ(c.channels[5].bins.size(), c.peaks / 8);
  EXPECT_EQ(c.channels[5].max_noise, 65535u);
}

// ---- End to end against the emulator --------------------------------------------------------

// Under a sanitizer or an emulator the pipeline runs several times slower than the sensor
// streams; the emulator then runs at a fraction of real time (heartbeats, and so SDL
// confirmations, come slower too).
const double kRate = orvane::testing::slowed() ? 0.2 : 1.0;

// The client's pieces around the emulator: receiver → pipeline (with the peak-dump tee) on a
// runtime, the register I/O actor and the SDL manager aimed at the emulator's control port.
class EmulatedSensor {
 public:
  EmulatedSensor() {
    config::HalvexConfig config;
    config.receiver.multicast = {"127.0.0.1:0", "239.255.48.84", "127.0.0.1"};
    config.receiver.channel_capacity = 64;
    auto receiver = pipeline::HalvexReceiver::create(config.receiver, false);
    EXPECT_TRUE(receiver);
    receiver_ = std::move(*receiver);
    channel_ = std::make_shared<pipeline::ReceiverChannel>(rt_.executor(), 64);
    EXPECT_TRUE(receiver_->start_receiver_task(rt_.executor(), channel_));
    auto pipeline = pipeline::PointsPipeline::create(
        pipeline::PointsPipelineSettings::from_config(config), state, nullptr,
        std::make_shared<pipeline::PeakDumpTee>(control));
    EXPECT_TRUE(pipeline);
    task_.emplace(pipeline::spawn_points_pipeline_task(rt_.executor(), *pipeline, channel_, {}));

    sim::HalvexSimConfig sc;
    sc.control_addr = "127.0.0.1:0";
    sc.stream_to = "127.0.0.1:" + std::to_string(receiver_->local_endpoint()->port());
    sc.initial_state = SdlState::Idle;
    sc.window_covered = true;
    sc.rate = kRate;
    auto sim = sim::HalvexSim::start(sc);
    EXPECT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);

    auto [handle, task] =
        sensor::spawn_on(rt_.executor(), "127.0.0.1:0",
                         "127.0.0.1:" + std::to_string(sim_->control_endpoint().port));
    io.emplace(handle);
    io_task_.emplace(std::move(task));
    sdl->manager.emplace(sensor::SdlManager::with_register_io(handle, 10.0f, 5));
  }
  ~EmulatedSensor() {
    sim_->stop();
    sdl->manager.reset();
    io.reset();
    io_task_.reset();
    task_.reset();
    receiver_.reset();
    rt_.stop();
  }

  TestRuntime& rt() { return rt_; }
  sim::HalvexSim& sim() { return *sim_; }

  std::shared_ptr<sensor::SharedSensorState> state = std::make_shared<sensor::SharedSensorState>();
  std::shared_ptr<pipeline::PeakDumpControl> control =
      std::make_shared<pipeline::PeakDumpControl>();
  std::shared_ptr<sensor::SharedSdlManager> sdl = std::make_shared<sensor::SharedSdlManager>();
  std::optional<sensor::RegisterIoHandle> io;

 private:
  TestRuntime rt_;
  std::unique_ptr<pipeline::HalvexReceiver> receiver_;
  std::shared_ptr<pipeline::ReceiverChannel> channel_;
  std::optional<pipeline::PointsPipelineTask> task_;
  std::unique_ptr<sim::HalvexSim> sim_;
  std::optional<sensor::TaskHandle> io_task_;
};

bool masks_equal(const sim::MaskRams& rams, const std::array<ChannelMask, 8>& masks) {
  for (size_t c = 0; c < 8; ++c) {
    if (!std::ranges::equal(rams[c], masks[c])) return false;
  }
  return true;
}

TEST(BackgroundNoiseEndToEnd, DefaultMaskLandsInTheSensorsRams) {
  EmulatedSensor e;
  // The emulator's heartbeats identify it: a Halvex 30, serial 0, Idle.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!e.state->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto checked = check_background_noise_preconditions(e.state->load());
  ASSERT_TRUE(checked) << checked.error().message();
  ASSERT_EQ((*checked)->box(), "HVX-30-000");

  auto r = e.rt().run(run_default_background_noise(*e.io, "HVX-30-000"), 10s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "default mask written (8 channels)");
  std::array<ChannelMask, 8> expected;
  for (size_t c = 0; c < 8; ++c) std::ranges::copy((*checked)->channel(c), expected[c].begin());
  EXPECT_TRUE(
      e.sim().wait_until([&](const auto&) { return masks_equal(e.sim().masks(), expected); }, 3s));
  EXPECT_EQ(e.sim().readback().state(), SdlState::Idle);  // the default job never changes it
}

TEST(BackgroundNoiseEndToEnd, RefinementAgainstTheCoveredWindowConverges) {
  testing::LogCapture logs;
  EmulatedSensor e;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!e.state->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(check_background_noise_preconditions(e.state->load()));

  const BackgroundNoiseTiming timing{200ms, 10s, 50ms};
  // Converges in about four iterations; the limit leaves room for a noisier capture.
  auto r = e.rt().run(
      run_refine_background_noise(*e.io, e.sdl, e.state, e.control, "HVX-30-000", 8, timing), 120s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->starts_with("refinement converged: all 8 channels after ")) << *r;
  EXPECT_EQ(logs.count("has no usable noise floor"), 0u);

  // The sensor is back in Idle, and its masks are the factory mask whitened: never above it,
  // lowered where the instrument is noisy.
  ASSERT_TRUE(e.sim().wait_until(
      [&](const auto&) { return e.sim().readback().state() == SdlState::Idle; }, 3s));
  const WhitenMask& factory = *whiten_mask("HVX-30-000");
  std::this_thread::sleep_for(200ms);  // the last writes land
  const sim::MaskRams rams = e.sim().masks();
  for (size_t c = 0; c < 8; ++c) {
    SCOPED_TRACE(c);
    size_t lowered = 0;
    for (size_t j = 0; j < kMaskBins; ++j) {
      ASSERT_LE(rams[c][j], factory.channel(c)[j]);
      lowered += rams[c][j] < factory.channel(c)[j];
    }
    EXPECT_GT(lowered, kMaskBins / 2);
  }
}

}  // namespace
}  // namespace orvane::calibration
