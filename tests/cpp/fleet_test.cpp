// FrameMerger on synthetic frames with chosen stamps and arrival times: which frames make a set,
// when a set goes out without a sensor, what is counted, and where the points land.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "fleet/frame_merger.h"
#include "fleet/pose_points.h"

namespace orvane::fleet {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kEpoch = 1'700'000'000'000'000'000;  // ns
constexpr auto kPeriod = 100ms;
constexpr auto kWait = 150ms;

// A frame of `n` valid points stamped at kEpoch + stamp_ms, point i at (i, 2i, 3i) in the
// sensor's coordinates and i µs into the frame.
pipeline::SharedFrame frame_at(double stamp_ms, uint32_t index, size_t n = 3) {
  auto f = std::make_shared<frame::OrvaneFrameWrapper>();
  const int64_t stamp = kEpoch + static_cast<int64_t>(stamp_ms * 1e6);
  f->header.timestamp_seconds = stamp / 1'000'000'000;
  f->header.timestamp_nanoseconds = static_cast<int32_t>(stamp % 1'000'000'000);
  f->header.frame_index = index;
  for (size_t i = 0; i < n; ++i) {
    frame::PointDataWrapper p;
    p.x = static_cast<float>(i);
    p.y = static_cast<float>(2 * i);
    p.z = static_cast<float>(3 * i);
    p.radial_vel = 0.5f;
    p.snr_linear = 20.0f;
    p.calibrated_reflectance = 7.0f;
    p.nanosecs_since_frame = static_cast<uint32_t>(1000 * i);
    p.drop_reason = frame::DropReason::SUCCESS;
    f->points.push_back(p);
  }
  return f;
}

config::PoseConfig pose(float x, float y, float z, float roll, float pitch, float yaw) {
  return {x, y, z, roll, pitch, yaw};
}

struct Harness {
  explicit Harness(size_t n, std::vector<config::PoseConfig> poses = {}) {
    std::vector<MergeSensor> sensors;
    for (size_t k = 0; k < n; ++k) {
      const config::PoseConfig p = k < poses.size() ? poses[k] : config::PoseConfig{};
      sensors.push_back({"lidar_" + std::to_string(k), config::to_transform(p)});
    }
    merger.emplace("base_link", std::move(sensors), kPeriod, kWait);
  }
  // Offers the frame at t0 + arrived_ms and merges what is due then.
  void add(size_t sensor, pipeline::SharedFrame f, double arrived_ms) {
    const auto at = t0 + std::chrono::microseconds(static_cast<int64_t>(arrived_ms * 1000));
    merger->add(sensor, std::move(f), at);
    tick(arrived_ms);
  }
  void tick(double now_ms) {
    merger->merge_due(t0 + std::chrono::microseconds(static_cast<int64_t>(now_ms * 1000)),
                      [this](SharedMergedCloud c) { out.push_back(std::move(c)); });
  }
  const Clock::time_point t0 = Clock::now();
  std::optional<FrameMerger> merger;
  std::vector<SharedMergedCloud> out;
};

TEST(FrameMerger, MergesACompleteSetAtOnceWithEachSensorsPoseAndIndex) {
  const std::vector<config::PoseConfig> poses = {
      pose(0, 0, 0, 0, 0, 0), pose(1.5f, -2, 0.3f, 10, 0, 0), pose(20, 1, 0.5f, 0, 0, 180),
      pose(-3, 4, 1, -30, 12, 45)};
  Harness h(4, poses);
  // Stamps spread over most of a period, arriving in another order than their stamps.
  const double stamps[] = {10, 95, 40, 70};
  const double arrivals[] = {110, 195, 140, 171};
  const size_t order[] = {0, 2, 3, 1};
  for (size_t i = 0; i < 4; ++i) {
    const size_t k = order[i];
    h.add(k, frame_at(stamps[k], static_cast<uint32_t>(100 + k)), arrivals[k]);
    EXPECT_EQ(h.out.size(), i == 3 ? 1u : 0u) << "after sensor " << k;
  }
  ASSERT_EQ(h.out.size(), 1u);
  const MergedCloud& c = *h.out[0];
  EXPECT_EQ(c.frame_id, "base_link");
  EXPECT_EQ(c.stamp_ns, kEpoch + 10'000'000);
  EXPECT_LT(c.latency_ns, 5'000'000);  // merged when the last frame came: the build alone
  ASSERT_EQ(c.size(), 12u);
  ASSERT_EQ(c.sources.size(), 4u);
  for (uint16_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ((*c.sensor_names)[k], "lidar_" + std::to_string(k));
    const MergedSource& s = c.sources[k];
    EXPECT_TRUE(s.present);
    EXPECT_EQ(s.frame_index, 100u + k);
    EXPECT_EQ(s.stamp_ns, kEpoch + static_cast<int64_t>(stamps[k] * 1e6));
    EXPECT_EQ(s.first_point, 3u * k);
    EXPECT_EQ(s.point_count, 3u);
    const config::RigidTransform t = config::to_transform(poses[k]);
    for (uint32_t i = 0; i < 3; ++i) {
      const uint32_t n = s.first_point + i;
      const auto want = t.apply({double(i), 2.0 * i, 3.0 * i});
      EXPECT_NEAR(c.x[n], want[0], 1e-5);
      EXPECT_NEAR(c.y[n], want[1], 1e-5);
      EXPECT_NEAR(c.z[n], want[2], 1e-5);
      EXPECT_EQ(c.sensor[n], k);
      EXPECT_EQ(c.intensity[n], 7.0f);
      EXPECT_EQ(c.radial_velocity[n], 0.5f);
      EXPECT_EQ(c.snr[n], 20.0f);
      EXPECT_EQ(c.time_offset_ns[n], static_cast<uint32_t>((stamps[k] - 10) * 1e6) + 1000 * i);
    }
  }
  for (const SensorMergeStats& s : h.merger->stats()) {
    EXPECT_EQ(s, (SensorMergeStats{.frames_merged = 1}));
  }
}

TEST(FrameMerger, LeavesInvalidPointsOut) {
  Harness h(1);
  auto f = std::make_shared<frame::OrvaneFrameWrapper>(*frame_at(0, 1, 4));
  f->points[1].drop_reason = frame::DropReason::OUTLIER;
  f->points[3].drop_reason = frame::DropReason::NO_DETECTION;
  h.add(0, f, 100);
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_EQ(h.out[0]->size(), 2u);
  EXPECT_EQ(h.out[0]->x[1], 2.0f);  // point 2 follows point 0
}

// A silent sensor: the set waits kWait from its first arrival, then goes out without it; the
// sets after it do the same, one per period, without falling behind; a frame of it that comes
// after its window went out is late.
TEST(FrameMerger, ASilentSensorHoldsEachSetBackOnlyForTheWait) {
  Harness h(3);
  for (int n = 0; n < 5; ++n) {
    const double t = 100.0 * n;
    h.add(0, frame_at(t, n), t + 100);
    h.add(1, frame_at(t + 5, n), t + 105);
    EXPECT_EQ(h.out.size(), static_cast<size_t>(n)) << n;
    EXPECT_EQ(h.merger->deadline(),
              h.t0 + std::chrono::milliseconds(static_cast<int>(t + 100)) + kWait);
    h.tick(t + 100 + 149);
    EXPECT_EQ(h.out.size(), static_cast<size_t>(n)) << n;
    h.tick(t + 100 + 150);
    ASSERT_EQ(h.out.size(), static_cast<size_t>(n + 1)) << n;
    EXPECT_EQ(h.out.back()->sensors_present(), 2u);
    EXPECT_FALSE(h.out.back()->sources[2].present);
    EXPECT_GE(h.out.back()->latency_ns, 145'000'000);
    EXPECT_LT(h.out.back()->latency_ns, 150'000'000);
  }
  // Sensor 2 wakes up with a frame of a window already merged, then one of the next window.
  h.add(2, frame_at(430, 7), 560);
  EXPECT_EQ(h.merger->stats()[2].frames_late, 1u);
  h.add(0, frame_at(500, 5), 600);
  h.add(2, frame_at(530, 8), 630);
  h.add(1, frame_at(505, 5), 605);
  ASSERT_EQ(h.out.size(), 6u);
  EXPECT_EQ(h.out.back()->sensors_present(), 3u);
  EXPECT_EQ(h.merger->stats()[2],
            (SensorMergeStats{.frames_merged = 1, .frames_late = 1, .merges_without = 5}));
  EXPECT_EQ(h.merger->stats()[0], (SensorMergeStats{.frames_merged = 6}));
}

// Cases that need no wait, or drop what cannot be merged.
TEST(FrameMerger, SkippedFramesFastSensorsAndFullQueues) {
  {
    SCOPED_TRACE("a sensor whose next frame lies beyond the window has none in it");
    Harness h(2);
    h.add(1, frame_at(150, 1), 250);  // sensor 1 lost its frame of [0, 100)
    h.add(0, frame_at(0, 0), 260);
    ASSERT_EQ(h.out.size(), 1u);  // at once: no wait for sensor 1
    EXPECT_FALSE(h.out[0]->sources[1].present);
    h.add(0, frame_at(100, 1), 300);
    ASSERT_EQ(h.out.size(), 2u);  // [100, 200): both
    EXPECT_EQ(h.out[1]->sensors_present(), 2u);
  }
  {
    SCOPED_TRACE("a second frame of one sensor in one moment is dropped, waiting or late");
    Harness h(2);
    h.add(0, frame_at(0, 0), 100);
    h.add(0, frame_at(40, 1), 140);
    h.add(1, frame_at(20, 0), 120);
    ASSERT_EQ(h.out.size(), 1u);
    EXPECT_EQ(h.out[0]->sources[0].frame_index, 0u);
    EXPECT_EQ(h.merger->stats()[0].frames_dropped, 1u);
    EXPECT_FALSE(h.merger->deadline());
    h.add(1, frame_at(60, 1), 160);
    EXPECT_EQ(h.merger->stats()[1].frames_late, 1u);
  }
  {
    SCOPED_TRACE("a sensor's next frame a little inside the window waits for the next set");
    Harness h(2);
    const double stamps[][2] = {{0, 1}, {99.999, 101}, {200.001, 201}, {299.99, 300.5}};
    for (uint32_t n = 0; n < 4; ++n) {
      h.add(0, frame_at(stamps[n][0], n), 100.0 * n + 100);
      h.add(1, frame_at(stamps[n][1], n), 100.0 * n + 101);
      ASSERT_EQ(h.out.size(), n + 1u);
      EXPECT_EQ(h.out[n]->sensors_present(), 2u);
    }
    for (const SensorMergeStats& s : h.merger->stats()) {
      EXPECT_EQ(s, (SensorMergeStats{.frames_merged = 4}));
    }
  }
  {
    SCOPED_TRACE("a full queue drops its oldest frame");
    Harness h(2);
    h.merger->set_max_wait(std::chrono::hours(1));
    for (uint32_t n = 0; n <= FrameMerger::kMaxWaiting; ++n) h.add(0, frame_at(100.0 * n, n), 1);
    EXPECT_TRUE(h.out.empty());
    EXPECT_EQ(h.merger->stats()[0].frames_dropped, 1u);
    h.add(1, frame_at(100, 0), 2);  // sensor 1 starts at the second window
    ASSERT_FALSE(h.out.empty());
    EXPECT_EQ(h.out[0]->sources[0].frame_index, 1u);
  }
}

TEST(PosePoints, PositionsInParentMatchTheDoubleTransform) {
  const config::PoseConfig p = pose(900, -750, 12, 33, -71, 170);
  const config::RigidTransform t = config::to_transform(p);
  std::vector<frame::PointDataWrapper> points(2);
  points[0].x = 12.5f, points[0].y = -3.25f, points[0].z = 0.75f;
  points[1].x = 180, points[1].y = 40, points[1].z = -9;
  points[1].drop_reason = frame::DropReason::OUTLIER;  // transformed all the same
  std::vector<float> xyz(6);
  positions_in_parent(points, t, xyz);
  for (size_t i = 0; i < 2; ++i) {
    const auto want = t.apply({points[i].x, points[i].y, points[i].z});
    for (size_t a = 0; a < 3; ++a) EXPECT_NEAR(xyz[3 * i + a], want[a], 1e-4) << i << a;
  }
}

}  // namespace
}  // namespace orvane::fleet
