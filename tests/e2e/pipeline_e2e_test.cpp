// The receiver and the points pipeline against the sensor emulator streaming over loopback UDP
// at the sensor's real cadence: what the scene holds must come out of the frames.
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/points_pipeline.h"
#include "sim/halvex_sim.h"
#include "support/live_pipeline.h"
#include "support/sanitizer.h"

namespace orvane::pipeline {
namespace {

using namespace std::chrono_literals;

// Under a sanitizer or an emulator the code runs several times slower than the sensor streams;
// the emulator then streams at a fraction of real time so that the pipeline keeps up.
const double kRate = orvane::testing::slowed() ? 0.05 : 1.0;

// Receiver and pipeline fed by the emulator at kRate.
//
// The channel between them holds more than the default 10 batches (5 ms of stream): these
// tests check what the pipeline makes of the stream, and a machine shared with other work may
// deschedule the runtime for longer than that.
class LiveStream : public orvane::testing::LivePipeline {
 public:
  LiveStream(sim::Scene scene, bool keep_invalid)
      : LivePipeline(pipeline_config(keep_invalid), emulator_config(std::move(scene))) {}

 private:
  static config::HalvexConfig pipeline_config(bool keep_invalid) {
    config::HalvexConfig config;
    config.receiver.channel_capacity = 512;
    config.frame_assembler.filter_invalid_points = !keep_invalid;
    return config;
  }
  static sim::HalvexSimConfig emulator_config(sim::Scene scene) {
    sim::HalvexSimConfig sc;
    sc.scene = std::move(scene);
    sc.rate = kRate;
    return sc;
  }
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
      double range = std::sqrt(double{p.x} * p.x + double{p.y} * p.y + double{p.z} * p.z);
      double error = std::abs(range - 20.0 * range / p.x);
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
