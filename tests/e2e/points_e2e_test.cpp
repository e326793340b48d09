// Point-stream client end to end: the device emulator (orvane::sim::PointStreamSim) streams a
// scene with injected noise points and injected losses over loopback UDP (unicast 127.0.0.1, or
// multicast 239.255.92.x through interface 127.0.0.1) to a client created through the C face.
// The frames taken with move_latest_into_c are checked against the emulator's own ground truth,
// regenerated in-process from the same configuration and seed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "capi/points_c.h"
#include "frame/frame.h"
#include "net/udp_sender.h"
#include "orvane/orvane.h"
#include "sim/pointstream_sim.h"
#include "support/log_capture.h"
#include "support/socket_options.h"

namespace orvane::points {
namespace {

using namespace std::chrono_literals;
using frame::DropReason;
using frame::PointDataWrapper;
using frame::PointGroupWrapper;

constexpr uint32_t kGroupsPerFrame = 32;
constexpr double kGroupsPerSecond = 1500;
constexpr double kSeconds = 1.0;

// What the device sent at one point index of one frame: the point, whether it was an injected
// noise point (it differs from the same device's point without noise), and whether the noise
// filter must mark it: a valid point with no valid point of its channel within the gates in the
// two blocks before or the two after it in the device's stream.
struct TruePoint {
  PointDataWrapper sent;
  bool noise;
  bool isolated;
};
using FrameTruth = std::unordered_map<uint32_t, TruePoint>;  // by point_index

bool within_gates(const PointDataWrapper& p, const PointDataWrapper& q) {
  const float rp = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
  const float rq = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
  const float dr = (rp - rq) / 2.2f;
  const float dv = (p.radial_vel - q.radial_vel) / 0.3f;
  return dr * dr + dv * dv <= 1.0f;
}

std::map<uint32_t, FrameTruth> regenerate(const sim::PointStreamSimConfig& config,
                                          uint64_t groups) {
  sim::PointStreamSimConfig clean_config = config;
  clean_config.noise_fraction = 0;
  sim::PointGroupSource noisy(config);
  sim::PointGroupSource clean(clean_config);
  sim::PointStreamReport ignored;
  std::vector<PointGroupWrapper> sent(groups);
  std::vector<PointGroupWrapper> without_noise(groups);
  const auto now = std::chrono::system_clock::now();
  for (uint64_t i = 0; i < groups; ++i) {
    noisy.next(now, sent[i], ignored);
    clean.next(now, without_noise[i], ignored);
  }
  // Blocks in time order: block t is block t % 4 of group t / 4.
  const auto block = [&](const std::vector<PointGroupWrapper>& v, int64_t t) -> const auto& {
    return v[static_cast<size_t>(t / 4)].blocks[static_cast<size_t>(t % 4)];
  };
  const auto blocks = static_cast<int64_t>(groups * 4);
  std::map<uint32_t, FrameTruth> truth;
  for (int64_t t = 0; t < blocks; ++t) {
    FrameTruth& frame = truth[sent[static_cast<size_t>(t / 4)].header.frame_index];
    for (size_t ch = 0; ch < frame::kPointsPerBlock; ++ch) {
      const PointDataWrapper& p = block(sent, t).points[ch];
      const PointDataWrapper& q = block(without_noise, t).points[ch];
      bool supported = false;
      for (int64_t u = std::max<int64_t>(0, t - 2); u <= std::min(blocks - 1, t + 2); ++u) {
        const PointDataWrapper& n = block(sent, u).points[ch];
        if (u != t && n.is_valid() && within_gates(p, n)) supported = true;
      }
      frame[p.point_index] = {p, p.x != q.x || p.y != q.y || p.z != q.z,
                              p.is_valid() && !supported};
    }
  }
  return truth;
}

// A group of invalid points with the given numbers, sent by the test around the emulator's
// stream so that losses at its very start and end show as gaps too.
std::vector<uint8_t> sentinel(uint32_t frame_index, uint32_t sequence) {
  PointGroupWrapper g;
  g.header.message_type = frame::MessageType::POINT_GROUP;
  g.header.frame_index = frame_index;
  g.header.proto_version = frame::kProtoVersion;
  g.sequence_number = sequence;
  for (auto& block : g.blocks) {
    for (auto& p : block.points) p.drop_reason = DropReason::NO_DETECTION;
  }
  std::vector<uint8_t> bytes(4096);
  bytes.resize(g.serialize_to_buffer(bytes).value());
  return bytes;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Case {
  const char* name;
  bool multicast;
  bool disable_spn;
  double loss;  // injected by the device
  uint64_t seed;
};

class PointsEndToEnd : public ::testing::TestWithParam<Case> {};

// Without injected loss the client sees the device's stream in order, so every point's verdict
// is known exactly; with loss, lost groups bring blocks together that were not neighbours, so
// the verdicts near gaps may differ and only the counts are checked.
TEST_P(PointsEndToEnd, FramesCarryTheDevicesIndicesNoiseIsMarkedAndLossesCountedExactly) {
  const Case& c = GetParam();
  if (c.multicast && !orvane::testing::multicast_interface_settable()) {
    GTEST_SKIP() << orvane::testing::kNoMulticastInterface;
  }
  testing::LogCapture capture;
  const std::string group = fmt::format("239.255.92.{}", 10 + c.seed);
  OrvanePointsClientPair pair =
      c.multicast
          ? new_multicast_points_client_c("0.0.0.0:0", group.c_str(), "127.0.0.1",
                                          /*filter_points=*/false, c.disable_spn)
          : new_unicast_points_client_c("127.0.0.1:0", /*filter_points=*/false, c.disable_spn);
  ASSERT_NE(pair.client, nullptr);
  const PointsClient& client = *pair.client->client;
  const uint16_t port = client.local_endpoint().port();
  const std::string to =
      c.multicast ? fmt::format("{}:{}", group, port) : fmt::format("127.0.0.1:{}", port);

  auto sender =
      c.multicast
          ? net::UdpSender::multicast({.bind_addr = "127.0.0.1:0", .group_addr = to, .ttl = 1})
          : net::UdpSender::unicast("127.0.0.1:0", to);
  ASSERT_TRUE(sender);
  auto send = [&](const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(sender->send(std::as_bytes(std::span(bytes))));
  };
  send(sentinel(0, 0));  // the device's first number, so that losing its group 0 shows

  sim::PointStreamSimConfig config;
  config.to = to;
  config.groups_per_frame = kGroupsPerFrame;
  config.groups_per_second = kGroupsPerSecond;
  config.duration_s = kSeconds;
  config.noise_fraction = 0.02;
  config.loss = c.loss;
  config.seed = c.seed;
  auto device = sim::PointStreamSim::start(config);
  ASSERT_TRUE(device) << fmt::format("{:#}", device.error());

  // Take frames while the device streams; the first one through a buffer that is too small.
  std::vector<uint64_t> storage(kGroupsPerFrame * 32 * 8 + 1024);
  auto* buffer = reinterpret_cast<uint8_t*>(storage.data());
  const size_t capacity = storage.size() * 8;
  std::vector<frame::OrvaneFrameWrapper> frames;
  bool tried_small = false;
  while (!(*device)->finished()) {
    int64_t n = 0;
    if (!tried_small) {
      if (move_latest_into_c(&pair.client, buffer, 64) != 0) FAIL() << "a frame fit 64 bytes";
      if (!capture.contains("Failed to serialize frame: Buffer too small")) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      tried_small = true;  // the frame stays for the larger call below
      n = move_latest_into_c(&pair.client, buffer, capacity);
      ASSERT_GT(n, 0);
    } else {
      n = move_latest_into_c(&pair.client, buffer, capacity);
      if (n <= 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
    }
    ASSERT_TRUE(frames.emplace_back().update_from_buffer({buffer, static_cast<size_t>(n)}));
  }
  const sim::PointStreamReport sent = (*device)->report();
  ASSERT_EQ(sent.send_errors, 0u);
  ASSERT_EQ(sent.groups_lost > 0, c.loss > 0);
  ASSERT_GT(sent.noise_points, 0u);

  // The number after the device's last one, so that losing its last groups shows.
  const auto last_frame = static_cast<uint32_t>((sent.groups_generated - 1) / kGroupsPerFrame);
  send(sentinel(last_frame + 1, static_cast<uint32_t>(sent.groups_generated)));
  ASSERT_TRUE(wait_until(
      [&] { return client.drops_report().processed_groups == sent.groups_sent + 2; }, 3000ms))
      << client.drops_report().processed_groups << " of " << sent.groups_sent + 2;
  const PointsDropsReport report = client.drops_report();
  EXPECT_EQ(report.dropped_groups, sent.groups_lost);

  // Every frame taken matches what the device sent for that frame index, point by point.
  const auto truth = regenerate(config, sent.groups_generated);
  ASSERT_GT(frames.size(), 5u);
  size_t noise_seen = 0;
  size_t noise_marked = 0;
  size_t surface_seen = 0;
  size_t surface_marked = 0;
  size_t verdicts_differ = 0;
  uint32_t previous_index = 0;
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.header.frame_index);
    EXPECT_GT(frame.header.frame_index, previous_index);  // frame 0 is partial, never published
    previous_index = frame.header.frame_index;
    EXPECT_EQ(frame.header.message_type, frame::MessageType::ORVANE_FRAME);
    EXPECT_EQ(frame.device_id(), "SIM-001");
    EXPECT_EQ(frame.n_points() % 32, 0u);
    const auto it = truth.find(frame.header.frame_index);
    ASSERT_NE(it, truth.end());
    for (const PointDataWrapper& p : frame.points) {
      const auto t = it->second.find(p.point_index);
      ASSERT_NE(t, it->second.end()) << p.point_index;
      ASSERT_EQ(p.x, t->second.sent.x);
      ASSERT_EQ(p.radial_vel, t->second.sent.radial_vel);
      if (t->second.sent.drop_reason != DropReason::SUCCESS) {
        EXPECT_EQ(p.drop_reason, t->second.sent.drop_reason);
        continue;
      }
      const bool marked = p.drop_reason == DropReason::OUTLIER;
      EXPECT_TRUE(marked || p.drop_reason == DropReason::SUCCESS);
      verdicts_differ += marked != (t->second.isolated && !c.disable_spn) ? 1 : 0;
      if (t->second.noise) {
        ++noise_seen;
        noise_marked += marked ? 1 : 0;
      } else {
        ++surface_seen;
        surface_marked += marked ? 1 : 0;
      }
    }
  }
  ASSERT_GT(noise_seen, 20u);
  if (c.disable_spn) {
    EXPECT_EQ(noise_marked, 0u);
    EXPECT_EQ(surface_marked, 0u);
  } else if (c.loss == 0) {
    EXPECT_EQ(verdicts_differ, 0u);
    // A few noise points land within the gates of a neighbour and are rightly kept; surface
    // points are marked only where the scene itself jumps by more than the gates.
    EXPECT_GT(static_cast<double>(noise_marked), 0.99 * static_cast<double>(noise_seen))
        << noise_marked << " of " << noise_seen;
    EXPECT_LT(static_cast<double>(surface_marked), 0.02 * static_cast<double>(surface_seen))
        << surface_marked << " of " << surface_seen;
  } else {
    EXPECT_GT(static_cast<double>(noise_marked), 0.97 * static_cast<double>(noise_seen))
        << noise_marked << " of " << noise_seen;
    EXPECT_LT(static_cast<double>(surface_marked), 0.03 * static_cast<double>(surface_seen))
        << surface_marked << " of " << surface_seen;
  }

  // The task ends on the cancel; destruction does not wait out its time limit.
  free_points_client(pair.client, pair.runtime);
  EXPECT_FALSE(capture.contains("did not stop within"));
  EXPECT_TRUE(capture.contains(sent.groups_lost == 0
                                   ? std::string("No dropped point groups")
                                   : fmt::format("Dropped point groups: {} [", sent.groups_lost)));
}

INSTANTIATE_TEST_SUITE_P(Transports, PointsEndToEnd,
                         ::testing::Values(Case{"unicast", false, false, 0.0, 1},
                                           Case{"multicast", true, false, 0.0, 2},
                                           Case{"unicast_with_loss", false, false, 0.02, 3},
                                           Case{"multicast_with_loss", true, false, 0.02, 4},
                                           Case{"unicast_without_filter", false, true, 0.02, 5}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace orvane::points
