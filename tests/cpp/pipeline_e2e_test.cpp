// The receiver and the points pipeline against the sensor emulator streaming over loopback UDP
// at the sensor's real cadence: what the scene holds must come out of the frames.
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "pipeline/halvex_receiver.h"
#include "pipeline/points_pipeline.h"
#include "sim/halvex_sim.h"
#include "support/sanitizer.h"

namespace orvane::pipeline {
namespace {

using namespace std::chrono_literals;

// Under a sanitizer the code runs several times slower than the sensor streams; the emulator then
// streams at a fraction of real time so that the pipeline keeps up.
constexpr double kRate = orvane::testing::kUnderSanitizer ? 0.05 : 1.0;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Receiver and pipeline on a runtime of two threads (one per core of this machine), fed by the
// emulator at real time. Records the runtime threads' CPU time.
//
// The channel between them holds more than the default 10 batches (5 ms of stream): these
// tests check what the pipeline makes of the stream, and a machine shared with other work may
// deschedule the runtime for longer than that.
class LiveStream {
 public:
  static constexpr int kThreads = 2;

  LiveStream(sim::Scene scene, bool keep_invalid) {
    client::HalvexConfig config;
    config.receiver.multicast = {"127.0.0.1:0", "239.255.48.84", "127.0.0.1"};
    config.receiver.channel_capacity = 512;
    config.frame_assembler.filter_invalid_points = !keep_invalid;
    auto receiver = HalvexReceiver::create(config.receiver, false);
    EXPECT_TRUE(receiver);
    receiver_ = std::move(*receiver);
    channel_ =
        std::make_shared<ReceiverChannel>(io_.get_executor(), config.receiver.channel_capacity);
    EXPECT_TRUE(receiver_->start_receiver_task(io_.get_executor(), channel_));
    auto pipeline = PointsPipeline::create(PointsPipelineSettings::from_config(config), nullptr);
    EXPECT_TRUE(pipeline);
    pipeline_ = *pipeline;
    subscription_.emplace(std::move(*pipeline_->subscribe(64)));
    task_.emplace(spawn_points_pipeline_task(io_.get_executor(), pipeline_, channel_, {}));
    for (int i = 0; i < kThreads; ++i) {
      runtime_.emplace_back([this, i] {
        io_.run();
        runtime_cpu_s_[i] = thread_cpu_seconds();
      });
    }

    sim::HalvexSimConfig sc;
    sc.control_addr = "127.0.0.1:0";
    sc.stream_to = "127.0.0.1:" + std::to_string(receiver_->local_endpoint()->port());
    sc.initial_state = protocol::SdlState::PointCloud;
    sc.scene = std::move(scene);
    sc.rate = kRate;
    auto sim = sim::HalvexSim::start(sc);
    EXPECT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    started_ = std::chrono::steady_clock::now();
  }

  ~LiveStream() { stop(); }

  // Stops the emulator and the runtime; returns the runtime thread's CPU seconds per wall
  // second since the start.
  double stop() {
    if (!sim_) return cpu_share_;
    sim_->stop();
    double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    task_.reset();
    receiver_.reset();
    guard_.reset();
    io_.stop();
    for (std::thread& t : runtime_) t.join();
    sim_.reset();
    cpu_share_ = (runtime_cpu_s_[0] + runtime_cpu_s_[1]) / wall;
    return cpu_share_;
  }

  FrameSubscription& frames() { return *subscription_; }
  sim::HalvexSim& sim() { return *sim_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::unique_ptr<HalvexReceiver> receiver_;
  std::shared_ptr<ReceiverChannel> channel_;
  std::shared_ptr<PointsPipeline> pipeline_;
  std::optional<FrameSubscription> subscription_;
  std::optional<PointsPipelineTask> task_;
  std::vector<std::thread> runtime_;
  double runtime_cpu_s_[kThreads] = {};
  double cpu_share_ = 0;
  std::unique_ptr<sim::HalvexSim> sim_;
  std::chrono::steady_clock::time_point started_;
};

struct Received {
  SharedFrame frame;
  std::chrono::steady_clock::time_point at;
};

// The next `n` frames after the first complete one (the stream may start mid-frame).
std::vector<Received> take_frames(FrameSubscription& sub, size_t n) {
  std::vector<Received> out;
  bool skipped = false;
  while (out.size() < n) {
    auto f = sub.recv_for(std::chrono::milliseconds(static_cast<int>(3000 / kRate)));
    if (!f) break;
    if (!skipped) {
      skipped = true;
      continue;
    }
    out.push_back({*f, std::chrono::steady_clock::now()});
  }
  return out;
}

TEST(PipelineEndToEnd, FlatWallAtTwentyMetres) {
  LiveStream live(sim::Scene::wall(20.0), /*keep_invalid=*/true);
  auto frames = take_frames(live.frames(), 4);
  double cpu_share = live.stop();
  ASSERT_EQ(frames.size(), 4u);

  const uint32_t ramps = sensor::peaks_per_frame(20, 10.0f, 45.0f);  // 10 fps, 45°
  for (const Received& r : frames) {
    const frame::OrvaneFrameWrapper& f = *r.frame;
    SCOPED_TRACE(f.header.frame_index);
    EXPECT_EQ(f.n_points(), ramps / 2 * 8);
    EXPECT_GE(static_cast<double>(f.n_valid_points()), 0.95 * static_cast<double>(f.n_points()));
    size_t off_wall = 0;
    double worst = 0;
    for (const frame::PointDataWrapper& p : f.points) {
      if (!p.is_valid()) continue;
      // Along the point's own ray the wall x = 20 lies at 20 · r / x.
      double r = std::sqrt(double{p.x} * p.x + double{p.y} * p.y + double{p.z} * p.z);
      double error = std::abs(r - 20.0 * r / p.x);
      worst = std::max(worst, error);
      off_wall += error > 0.01;
      EXPECT_NEAR(p.radial_vel, 0.0f, 0.02f);
    }
    EXPECT_EQ(off_wall, 0u) << "worst " << worst << " m";
  }
  // Frames arrive at the commanded 10 fps (of emulated time).
  double span = std::chrono::duration<double>(frames.back().at - frames.front().at).count();
  EXPECT_NEAR(span / static_cast<double>(frames.size() - 1) * kRate, 0.1, 0.03);
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].frame->header.frame_index, frames[i - 1].frame->header.frame_index + 1);
  }
  // The CPU share is a measurement for bench/README.md (pipeline_bench --live), not a pass
  // criterion here: on a shared machine it moves with the load.
  RecordProperty("runtime_cpu_share", std::to_string(cpu_share));
  std::printf("receive + pipeline CPU share of one core: %.3f\n", cpu_share);
}

TEST(PipelineEndToEnd, MovingBoxVelocityWithMirrorCorrection) {
  const sim::Scene scene = sim::Scene::room();
  int moving = -1;
  auto labels = scene.objects();
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i].find("moving") != std::string::npos) moving = static_cast<int>(i);
  }
  ASSERT_GE(moving, 0);

  LiveStream live(scene, /*keep_invalid=*/false);
  auto frames = take_frames(live.frames(), 3);
  live.stop();
  ASSERT_EQ(frames.size(), 3u);

  size_t box_points = 0, wrong = 0;
  double worst = 0;
  for (const Received& r : frames) {
    const frame::OrvaneFrameWrapper& f = *r.frame;
    const double frame_start_s = 0.1 * f.header.frame_index;  // the emulator starts at frame 0
    for (const frame::PointDataWrapper& p : f.points) {
      double range = std::sqrt(double{p.x} * p.x + double{p.y} * p.y + double{p.z} * p.z);
      sim::Vec3 dir{p.x / range, p.y / range, p.z / range};
      double t = frame_start_s + p.nanosecs_since_frame * 1e-9;
      auto hit = scene.trace(dir, t);
      if (!hit || hit->object != moving) continue;
      // Keep away from the box's edges, where a ray may graze the neighbouring surface.
      if (std::abs(hit->range_m - range) > 0.05) continue;
      ++box_points;
      double error = std::abs(p.radial_vel - hit->radial_velocity_mps);
      worst = std::max(worst, error);
      wrong += error > 0.02;
    }
  }
  EXPECT_GT(box_points, 100u);
  EXPECT_EQ(wrong, 0u) << "of " << box_points << ", worst " << worst << " m/s";
}

}  // namespace
}  // namespace orvane::pipeline
