// Four sensor clients in one fleet against four emulators on loopback, each placed somewhere else
// and turned another way, all looking at one wall (the plane x = 10 m of the parent frame): the
// merged cloud puts the wall at one place, every point carries the sensor that measured it, and
// a sensor that stops streaming does not stop the merge.
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ip/udp.hpp>

#include "fleet/fleet.h"
#include "fleet/pose_points.h"
#include "orvane/orvane.h"
#include "sim/halvex_sim.h"
#include "support/sanitizer.h"

namespace orvane::fleet {
namespace {

using namespace std::chrono_literals;

constexpr double kWallX = 10.0;  // the wall, in the parent frame

uint16_t free_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

struct Placement {
  config::PoseConfig pose;
  double wall_m;  // how far ahead the wall lies for this sensor
};

// Facing +x (yaw 0) the wall lies 10 - x ahead; turned round (yaw 180) x - 10. A roll turns the
// view about the sensor's own x axis, which keeps the wall where it is in its coordinates.
const Placement kPlacements[] = {
    {{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 10.0},
    {{2.0f, -1.5f, 0.3f, 20.0f, 0.0f, 0.0f}, 8.0},
    {{16.0f, 1.0f, 0.5f, 0.0f, 0.0f, 180.0f}, 6.0},
    {{13.0f, -2.0f, -0.4f, -25.0f, 0.0f, 180.0f}, 3.0},
};

class FourSensors : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<config::HalvexConfig> configs;
    for (size_t k = 0; k < 4; ++k) {
      const uint16_t port = free_port();
      sim::HalvexSimConfig sc;
      sc.control_addr = "127.0.0.1:0";
      sc.stream_to = fmt::format("127.0.0.1:{}", port);
      sc.initial_state = protocol::SdlState::PointCloud;
      sc.scene = sim::Scene::wall(kPlacements[k].wall_m);
      sc.seed = 1 + k;
      sc.rate = rate_;
      auto sim = sim::HalvexSim::start(sc);
      ASSERT_TRUE(sim) << sim.error().chain();
      config::HalvexConfig c;
      c.receiver.multicast.bind_addr = fmt::format("127.0.0.1:{}", port);
      c.receiver.multicast.interface_addr = "127.0.0.1";
      c.receiver.channel_capacity = 512;  // a shared machine may deschedule a worker for a while
      c.sdl.target_addr = fmt::format("127.0.0.1:{}", (*sim)->control_endpoint().port);
      c.pose = kPlacements[k].pose;
      c.frame_id = fmt::format("lidar_{}", k);
      configs.push_back(c);
      sims_.push_back(std::move(*sim));
    }
    FleetSettings settings;
    settings.max_wait = wait_;
    auto fleet = Fleet::create(configs, settings);
    ASSERT_TRUE(fleet) << fleet.error().chain();
    fleet_ = std::move(*fleet);
    // A subscription of each client's own, to compare the merged points with the frames.
    for (size_t k = 0; k < 4; ++k) (void)fleet_->client(k).try_receive_frame();
    ASSERT_TRUE(fleet_->start());
    ASSERT_TRUE(fleet_->wait_for_heartbeats(5s));
  }
  void TearDown() override {
    fleet_.reset();
    for (auto& s : sims_) s->stop();
  }

  // The next merged cloud, with every client's frames that came meanwhile kept by frame index.
  SharedMergedCloud next_cloud() {
    auto cloud = fleet_->receive_for(
        std::chrono::duration_cast<std::chrono::milliseconds>((100ms + wait_) / rate_ + 500ms));
    for (size_t k = 0; k < 4; ++k) {
      while (auto f = fleet_->client(k).try_receive_frame())
        frames_[k][(*f)->header.frame_index] = *f;
    }
    return cloud ? *cloud : nullptr;
  }

  // The four clients share one worker: under ThreadSanitizer, which slows each one as much as
  // the emulator rate allows for one client alone, they get a quarter of that rate.
  const double rate_ =
      orvane::testing::emulator_rate() / (orvane::testing::kUnderThreadSanitizer ? 4 : 1);
  // 1.5 frame periods of the emulators' time.
  const std::chrono::milliseconds wait_{static_cast<int64_t>(150 / rate_)};
  std::vector<std::unique_ptr<sim::HalvexSim>> sims_;
  std::unique_ptr<Fleet> fleet_;
  std::map<uint32_t, pipeline::SharedFrame> frames_[4];
};

TEST_F(FourSensors, MergedCloudPutsTheWallAtOnePlaceWithEachPointsSensor) {
  ASSERT_EQ(fleet_->size(), 4u);
  EXPECT_EQ(fleet_->thread_count(), 1u);  // four sensors share one worker
  // The stream may start mid-frame, and the emulators start one after another: clouds count
  // once every sensor is in, and so do late frames (a sensor's first frame may come after a
  // set that went out without it).
  int complete = 0;
  std::vector<uint64_t> late_at_start;
  for (int attempts = 0; complete < 4 && attempts < 30; ++attempts) {
    SharedMergedCloud cloud = next_cloud();
    ASSERT_TRUE(cloud) << "no merged cloud";
    if (cloud->sensors_present() < 4 || cloud->sequence < 2) continue;
    if (complete++ == 0) {
      for (const FleetSensorStats& s : fleet_->stats().sensors) {
        late_at_start.push_back(s.merge.frames_late);
      }
    }
    SCOPED_TRACE(cloud->sequence);
    EXPECT_EQ(cloud->frame_id, "base_link");
    EXPECT_EQ(*cloud->sensor_names,
              (std::vector<std::string>{"lidar_0", "lidar_1", "lidar_2", "lidar_3"}));
    // The frames of one set are stamped within one frame period.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const MergedSource& s : cloud->sources)
      lo = std::min(lo, s.stamp_ns), hi = std::max(hi, s.stamp_ns);
    EXPECT_LT(hi - lo, 100'000'000);
    EXPECT_EQ(cloud->stamp_ns, lo);

    size_t off_wall = 0;
    double worst = 0;
    for (size_t n = 0; n < cloud->size(); ++n) {
      const double error = std::abs(cloud->x[n] - kWallX);
      worst = std::max(worst, error);
      off_wall += error > 0.01;
    }
    EXPECT_EQ(off_wall, 0u) << "worst " << worst << " m of " << cloud->size() << " points";

    // Each sensor's points are its frame's valid points, its pose applied, marked with its index.
    for (uint16_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      const MergedSource& s = cloud->sources[k];
      auto it = frames_[k].find(s.frame_index);
      ASSERT_NE(it, frames_[k].end()) << "frame " << s.frame_index << " not seen by the client";
      const frame::OrvaneFrameWrapper& f = *it->second;
      ASSERT_EQ(s.point_count, f.n_valid_points());
      ASSERT_GT(s.point_count, 1000u);
      const PointTransform t(config::to_transform(kPlacements[k].pose));
      size_t n = s.first_point, wrong = 0;
      for (const frame::PointDataWrapper& p : f.points) {
        if (!p.is_valid()) continue;
        const auto q = t.apply(p.x, p.y, p.z);
        wrong += cloud->sensor[n] != k || cloud->x[n] != q[0] || cloud->y[n] != q[1] ||
                 cloud->z[n] != q[2] || cloud->radial_velocity[n] != p.radial_vel;
        ++n;
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
  EXPECT_EQ(complete, 4);
  const FleetStats stats = fleet_->stats();
  ASSERT_EQ(late_at_start.size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_TRUE(stats.sensors[k].running);
    EXPECT_EQ(stats.sensors[k].merge.frames_late, late_at_start[k]) << k;
  }
  EXPECT_EQ(stats.frame_period, 100ms);  // from the emulators' 10 fps heartbeats
  EXPECT_EQ(stats.clouds_dropped, 0u);
}

TEST_F(FourSensors, AStalledSensorDoesNotStallTheMerge) {
  for (int complete = 0, attempts = 0; complete < 2 && attempts < 30; ++attempts) {
    SharedMergedCloud cloud = next_cloud();
    ASSERT_TRUE(cloud);
    complete += cloud->sensors_present() == 4;
  }
  // Counted from here: before the first complete clouds a sensor that started later is missing
  // from a merge or two (on a slow, emulated machine).
  const FleetStats before = fleet_->stats();
  sims_[3]->stop();
  // After the frames in flight, every cloud lacks sensor 3 and goes out within the wait after
  // the other three's frames; clouds keep coming one per frame period.
  int without = 0;
  auto last = std::chrono::steady_clock::now();
  const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(100ms / rate_);
  for (int i = 0; i < 12; ++i) {
    SharedMergedCloud cloud = next_cloud();
    ASSERT_TRUE(cloud) << "the merge stalled after " << i << " clouds";
    const auto now = std::chrono::steady_clock::now();
    if (cloud->sources[3].present) continue;
    ++without;
    EXPECT_EQ(cloud->sensors_present(), 3u);
    EXPECT_LE(cloud->latency_ns, std::chrono::nanoseconds(wait_).count() + 50'000'000);
    if (without > 1) {
      EXPECT_LT(now - last, 2 * period + 100ms);
    }
    last = now;
  }
  EXPECT_GE(without, 8);
  const FleetStats stats = fleet_->stats();
  auto left_out = [&](size_t k) {
    return stats.sensors[k].merge.merges_without - before.sensors[k].merge.merges_without;
  };
  EXPECT_GE(left_out(3), static_cast<uint64_t>(without));
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(left_out(k), 0u) << k;
}

// The C faces: the pose applied to one client's frame on request, and a fleet of two.
TEST(FleetCInterface, PointsInTheParentFrameFromAClientAndAFleet) {
  std::vector<std::unique_ptr<sim::HalvexSim>> sims;
  std::vector<HalvexConfig*> configs;
  for (size_t k = 0; k < 2; ++k) {
    const uint16_t port = free_port();
    sim::HalvexSimConfig sc;
    sc.control_addr = "127.0.0.1:0";
    sc.stream_to = fmt::format("127.0.0.1:{}", port);
    sc.initial_state = protocol::SdlState::Idle;  // orvane_fleet_start commands PointCloud
    sc.scene = sim::Scene::wall(kPlacements[k + 1].wall_m);
    sc.rate = orvane::testing::emulator_rate();
    sims.push_back(std::move(*sim::HalvexSim::start(sc)));
    HalvexConfig* c = halvex_config_new();
    halvex_config_set_bind_addr(c, fmt::format("127.0.0.1:{}", port).c_str());
    halvex_config_set_interface_addr(c, "127.0.0.1");
    halvex_config_set_receiver_channel_capacity(c, 512);
    halvex_config_set_fpga_target_addr(
        c, fmt::format("127.0.0.1:{}", sims.back()->control_endpoint().port).c_str());
    const config::PoseConfig& p = kPlacements[k + 1].pose;
    halvex_config_set_pose_x(c, p.x);
    halvex_config_set_pose_y(c, p.y);
    halvex_config_set_pose_z(c, p.z);
    halvex_config_set_pose_roll_deg(c, p.roll_deg);
    halvex_config_set_pose_yaw_deg(c, p.yaw_deg);
    halvex_config_set_frame_id(c, fmt::format("lidar_{}", k).c_str());
    configs.push_back(c);
  }
  const uint32_t timeout_ms = static_cast<uint32_t>(3000 / orvane::testing::emulator_rate());
  std::vector<OrvanePoint> points(200'000);
  {
    SCOPED_TRACE("one client, its frames in the sensor's and in the parent frame");
    HalvexClient* client = halvex_client_new(configs[0]);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(halvex_client_start(client));
    ASSERT_TRUE(halvex_client_wait_for_heartbeat(client));
    SdlRequest request{HALVEX_SDL_STATE_POINT_CLOUD, 45, 0, 10, 6, 2};
    ASSERT_EQ(halvex_client_send_sdl_blocking(client, request), HALVEX_SDL_STATUS_APPLIED);
    OrvanePointsInfo info{};
    for (const bool parent : {false, true}) {
      // The first frames may be partial: take a full one.
      int64_t n = 0;
      for (int i = 0; i < 3; ++i) {
        n = halvex_client_receive_points(client, points.data(), points.size(), parent, timeout_ms,
                                         &info);
      }
      ASSERT_GT(n, 1000);
      EXPECT_EQ(static_cast<uint64_t>(n), info.point_count);
      // Too small an array: the frame stays for the next call.
      const int64_t again =
          halvex_client_receive_points(client, points.data(), 10, parent, timeout_ms, &info);
      ASSERT_EQ(again, -1);
      const uint64_t kept = info.point_count;
      ASSERT_EQ(halvex_client_receive_points(client, points.data(), points.size(), parent,
                                             timeout_ms, &info),
                static_cast<int64_t>(kept));
      const double want = parent ? kWallX : kPlacements[1].wall_m;
      size_t off = 0, valid = 0;
      for (uint64_t i = 0; i < kept; ++i) {
        if (points[i].drop_reason != 1) continue;
        ++valid;
        off += std::abs(points[i].x - want) > 0.01;
      }
      EXPECT_GT(valid, 1000u);
      EXPECT_EQ(off, 0u) << (parent ? "parent frame" : "sensor frame");
    }
    halvex_client_free(client);
  }
  {
    SCOPED_TRACE("a fleet of two");
    EXPECT_EQ(orvane_fleet_new(nullptr, 2, 0), nullptr);
    OrvaneFleet* fleet = orvane_fleet_new(configs.data(), configs.size(), 0);
    ASSERT_NE(fleet, nullptr);
    EXPECT_EQ(orvane_fleet_sensor_count(fleet), 2u);
    ASSERT_TRUE(orvane_fleet_start(fleet));
    OrvanePointsInfo info{};
    int complete = 0;
    for (int i = 0; i < 20 && complete < 2; ++i) {
      const int64_t n =
          orvane_fleet_receive_points(fleet, points.data(), points.size(), timeout_ms, &info);
      ASSERT_GT(n, 0);
      if (info.sensors_present < 2) continue;
      ++complete;
      OrvaneMergedSource sources[4];
      ASSERT_EQ(orvane_fleet_last_sources(fleet, sources, 4), 2u);
      EXPECT_EQ(sources[0].point_count + sources[1].point_count, static_cast<uint64_t>(n));
      size_t off = 0, wrong_sensor = 0;
      for (uint16_t k = 0; k < 2; ++k) {
        for (uint32_t j = sources[k].first_point;
             j < sources[k].first_point + sources[k].point_count; ++j) {
          off += std::abs(points[j].x - kWallX) > 0.01;
          wrong_sensor += points[j].sensor != k || points[j].drop_reason != 1;
        }
      }
      EXPECT_EQ(off, 0u);
      EXPECT_EQ(wrong_sensor, 0u);
    }
    EXPECT_EQ(complete, 2);
    OrvaneFleetSensorStats stats{};
    ASSERT_TRUE(orvane_fleet_sensor_stats(fleet, 1, &stats));
    EXPECT_GE(stats.frames_merged, 2u);
    EXPECT_TRUE(stats.running);
    EXPECT_FALSE(orvane_fleet_sensor_stats(fleet, 2, &stats));
    EXPECT_EQ(orvane_fleet_clouds_dropped(fleet), 0u);
    orvane_fleet_free(fleet);
  }
  // Two sensors of one name are refused.
  halvex_config_set_frame_id(configs[1], "lidar_0");
  EXPECT_EQ(orvane_fleet_new(configs.data(), configs.size(), 0), nullptr);
  for (HalvexConfig* c : configs) halvex_config_free(c);
  for (auto& s : sims) s->stop();
}

}  // namespace
}  // namespace orvane::fleet
