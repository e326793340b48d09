#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/frame_assembler.h"
#include "pipeline/frame_subscription.h"
#include "support/alloc_counter.h"
#include "support/log_capture.h"

namespace orvane::pipeline {
namespace {

using frame::DropReason;

// Eight points at 10 m; the channels listed in `invalid` carry status 19.
PointsBlock block(uint16_t ramp, std::vector<int> invalid = {}, int64_t seconds = 0) {
  PointsBlock b;
  b.ramp_count = ramp;
  b.timestamp_seconds = seconds;
  // Fixed and non-zero, so that the header test can tell a copied timestamp from a zeroed one.
  b.timestamp_nanoseconds = 250;
  for (int ch = 0; ch < 8; ++ch) {
    InternalPoint& p = b.points[ch];
    p.status = status::kValid;
    p.range_m = 10.0f;
    // Steps of 32 keep the largest index, 32 * 7 = 224, within uint8_t.
    p.elevation_index = static_cast<uint8_t>(32 * ch);
    p.azimuth_index = 7;
  }
  for (int ch : invalid) b.points[ch].status = status::kRejectedByCluster;
  return b;
}

// Gives the sending half to the assembler and the receiving half to the caller, whose handle then
// decides how long the subscription lives. The capacity must be above zero, since new_buffered
// rejects 0.
FrameSubscription subscribe(FrameAssembler& a, size_t capacity) {
  auto pair = SubscriberSender::new_buffered(capacity);
  EXPECT_TRUE(pair);
  a.add_subscriber(std::move(pair->first));
  return std::move(pair->second);
}

TEST(FrameAssembler, PointConversion) {
  const float half_pi = std::numbers::pi_v<float> / 2;
  struct Case {
    float range, azimuth, elevation;
    float x, y, z;
  };
  // The expected values follow x = r cos(el) cos(az), y = r cos(el) sin(az), z = r sin(el). The
  // first three rows each put the whole range on one axis, which exposes swapped axes; the last
  // mixes both angles with a negative elevation.
  std::vector<Case> cases = {
      {10, 0, 0, 10, 0, 0},
      {10, half_pi, 0, 0, 10, 0},
      {10, 0, half_pi, 0, 0, 10},
      {2, 0.5f, -0.2f, 2 * std::cos(-0.2f) * std::cos(0.5f), 2 * std::cos(-0.2f) * std::sin(0.5f),
       2 * std::sin(-0.2f)},
  };
  for (const Case& c : cases) {
    InternalPoint p;
    p.status = status::kValid;
    p.range_m = c.range;
    p.azimuth_rad = c.azimuth;
    p.elevation_rad = c.elevation;
    p.radial_velocity_mps = -1.5f;
    p.snr_linear = 42.0f;
    p.reflectance_db = 7.0f;
    // 70000 wraps to 4464, and the accessor must give that value back below.
    p.azimuth_index = 70000 % 65536;
    p.elevation_index = 254;
    frame::PointDataWrapper d = to_point_data(p, 1000);
    // The comparison needs a tolerance because the float nearest to pi / 2 has a cosine slightly
    // off zero.
    EXPECT_NEAR(d.x, c.x, 1e-5f);
    EXPECT_NEAR(d.y, c.y, 1e-5f);
    EXPECT_NEAR(d.z, c.z, 1e-5f);
    // The offset follows from the ramp count passed in: 1000 ramps of 16384 ns each.
    EXPECT_EQ(d.nanosecs_since_frame, 16'384'000u);
    EXPECT_EQ(d.elevation_index(), 254u);
    EXPECT_EQ(d.azimuth_index(), 70000u % 65536u);
    EXPECT_EQ(d.radial_vel, -1.5f);
    EXPECT_EQ(d.snr_linear, 42.0f);
    EXPECT_EQ(d.calibrated_reflectance, 7.0f);
    EXPECT_EQ(d.noise_mean_estimate, 0.0f);
    EXPECT_EQ(d.min_ramp_snr, 0.0f);
    EXPECT_EQ(d.drop_reason, DropReason::SUCCESS);
  }
}

TEST(FrameAssembler, DropReasonOfEveryStatus) {
  // Each row lists statuses and the number of the drop reason they share. Comparing numbers rather
  // than enumerators also pins the enum's values. The last row includes 0 and 255, so both ends of
  // the uint8_t range must yield a reason.
  std::vector<std::pair<std::vector<int>, int>> table = {
      {{1}, 1},
      {{2, 4, 5, 11, 12, 13}, 2},
      {{3}, 4},
      {{6}, 9},
      {{15}, 12},
      {{16}, 13},
      {{14}, 14},
      {{19, 23}, 16},
      {{8, 9, 10, 17, 18, 20, 21, 22, 24, 0, 7, 25, 255}, 21},
  };
  for (const auto& [statuses, reason] : table) {
    for (int s : statuses) {
      EXPECT_EQ(static_cast<int>(drop_reason_for_status(static_cast<uint8_t>(s))), reason) << s;
    }
  }
}

TEST(FrameAssembler, FiltersInvalidPointsWhenConfigured) {
  for (bool filter : {true, false}) {
    SCOPED_TRACE(filter);
    FrameAssembler a(config::FrameAssemblerConfig{filter});
    FrameSubscription sub = subscribe(a, 4);
    a.process(block(0, {1, 4, 7}));
    a.process(block(2));
    a.process(EndOfFrame{0});
    auto f = sub.try_recv();
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->n_points(), filter ? 13u : 16u);
    EXPECT_EQ((*f)->n_valid_points(), 13u);
    if (!filter) {
      EXPECT_EQ((*f)->points[1].drop_reason, DropReason::OUTLIER);
    }
    EXPECT_EQ(a.points_assembled(), filter ? 13u : 16u);
  }
}

TEST(FrameAssembler, PublishesOneFramePerEndOfFrameWithPoints) {
  // Declared outside the inner scope because the shutdown messages are written when the assembler
  // is destroyed at the end of that scope.
  testing::LogCapture capture;
  {
    FrameAssembler a(config::FrameAssemblerConfig{});
    FrameSubscription sub = subscribe(a, 8);
    a.process(EndOfFrame{2});  // nothing in progress: no empty frame
    a.process(block(0, {}, 1700000000));
    // A gap marker does not split the frame: the blocks on both sides of it end up in frame 3.
    a.process(Dropped{4});
    a.process(block(2, {}, 1700000001));
    a.process(EndOfFrame{3});
    a.process(EndOfFrame{4});  // only advances the index
    // The next index is one past the last marker's, even when that marker published nothing.
    EXPECT_EQ(a.next_frame_index(), 5u);
    a.process(block(4, {}, 1700000002));
    a.process(EndOfFrame{9});
    a.process(block(6));  // in progress at shutdown: discarded

    auto first = sub.try_recv();
    auto second = sub.try_recv();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(sub.try_recv());
    const frame::OrvaneHeaderWrapper& h = (*first)->header;
    EXPECT_EQ(h.frame_index, 3u);
    EXPECT_EQ((*second)->header.frame_index, 9u);
    EXPECT_EQ(h.message_type, frame::MessageType::ORVANE_FRAME);
    EXPECT_EQ(h.device_type, frame::kDeviceTypeHvx);
    EXPECT_EQ(h.device_number, 0);
    EXPECT_EQ(h.timestamp_seconds, 1700000000);  // the first block's
    EXPECT_EQ(h.timestamp_nanoseconds, 250);
    EXPECT_EQ(h.proto_version.to_verbose_string(), "0.2.2 (Proto)");
    EXPECT_EQ(h.api_version.to_verbose_string(), "0.15.0 (API)");
    EXPECT_EQ(h.firmware_version, frame::OrvaneVersionWrapper{});
    EXPECT_EQ(h.hdl_version, frame::OrvaneVersionWrapper{});
    EXPECT_EQ((*first)->config.full_config(), "");
    EXPECT_EQ((*first)->n_points(), 16u);
    // Point 8 is the first point of the second block, which was sent with ramp count 2.
    EXPECT_EQ((*first)->points[8].nanosecs_since_frame, 2u * 16384u);
    EXPECT_EQ(a.frames_assembled(), 2u);

    // A pair block at this stage is logged and adds no points, so the totals below stay at 2
    // frames and 24 points.
    a.process(PeakPairBlock{});
  }
  EXPECT_TRUE(capture.contains(
      "FrameAssembler received unexpected PeakPairBlock — should have been converted upstream"));
  EXPECT_TRUE(capture.contains("FrameAssembler shutting down"));
  EXPECT_TRUE(capture.contains("  Total frames assembled: 2"));
  EXPECT_TRUE(capture.contains("  Total points assembled: 24"));
}

// The 32 blocks (256 points) of a frame in progress, and with EndOfFrame(k) a published frame.
void feed_blocks(FrameAssembler& a) {
  for (uint16_t r = 0; r < 64; r += 2) a.process(block(r));
}
void publish_frame(FrameAssembler& a, uint32_t k) {
  feed_blocks(a);
  a.process(EndOfFrame{k});
}

TEST(FrameAssembler, ReusesTheStorageOfReleasedFrames) {
  FrameAssembler a(config::FrameAssemblerConfig{});
  FrameSubscription sub = subscribe(a, 4);
  // The received frame is released when the lambda returns, so no reader holds one while the next
  // is being built. Keeping it longer would defeat the reuse measured here.
  auto one_frame = [&](uint32_t k) {
    publish_frame(a, k);
    auto f = sub.try_recv();
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->n_points(), 32u * 8u);
    EXPECT_EQ((*f)->header.frame_index, k);
  };
  one_frame(0);
  // Started after frame 0, so the storage set up for the first frame is not counted.
  testing::AllocationCounter allocations;
  for (uint32_t k = 1; k <= 10; ++k) one_frame(k);
  // Only the shared frame's control block is new; points and frame object are recycled.
  EXPECT_LE(allocations.count(), 10u);
}

// A caller that falls behind for a moment holds several frames at once. The storage for them
// is prepared when the first full frame is published, so a backlog later in the stream does
// not allocate (and fault in) a frame's worth of memory at that moment.
TEST(FrameAssembler, ABacklogOfFramesLaterInTheStreamNeedsNoNewStorage) {
  FrameAssembler a(config::FrameAssemblerConfig{});
  FrameSubscription sub = subscribe(a, 4);
  publish_frame(a, 0);
  // The received frame is a temporary and is released at once, which leaves the queue empty with
  // room for four.
  ASSERT_TRUE(sub.try_recv());
  testing::AllocationCounter allocations;
  for (uint32_t k = 1; k <= 4; ++k) publish_frame(a, k);  // four frames wait, unread
  feed_blocks(a);                                         // and a fifth is being built
  EXPECT_LE(allocations.count(), 4u);                     // the shared frames' control blocks
  for (uint32_t k = 1; k <= 4; ++k) {
    auto f = sub.try_recv();
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->n_points(), 32u * 8u);
  }
}

// Frames that keep growing (a scene filling up, a wider field of view) do not make the pool
// allocate for each new largest frame: its storage grows with headroom, a few times over a
// doubling, and the frames in between fit.
TEST(FrameAssembler, GrowingFramesReallocateOnlyAFewTimes) {
  FrameAssembler a(config::FrameAssemblerConfig{});
  FrameSubscription sub = subscribe(a, 4);
  auto one_frame = [&](uint32_t k, uint16_t blocks) {
    for (uint16_t r = 0; r < blocks; ++r) a.process(block(static_cast<uint16_t>(2 * r)));
    a.process(EndOfFrame{k});
    auto f = sub.try_recv();
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->n_points(), 8u * blocks);
  };
  one_frame(0, 400);
  constexpr uint32_t kFrames = 100;
  size_t allocations = 0;
  {
    testing::AllocationCounter counter;
    // 400 blocks (3,200 points) growing by 4 blocks a frame to twice that.
    for (uint32_t k = 1; k <= kFrames; ++k) one_frame(k, static_cast<uint16_t>(400 + 4 * k));
    allocations = counter.count();
  }
  // One control block per shared frame, plus the pool's frames regrown a few times.
  EXPECT_LE(allocations, kFrames + 40) << "allocations for " << kFrames << " growing frames";
}

TEST(FrameSubscription, BoundedQueueKeepsTheFirstFramesAndCountsTheRest) {
  EXPECT_EQ(SubscriberSender::new_buffered(0).error().message(), "Buffered capacity must be > 0");

  testing::LogCapture capture;
  FrameAssembler a(config::FrameAssemblerConfig{});
  FrameSubscription never_read = subscribe(a, 4);
  // One place is enough because this reader empties its queue after each publication. The other
  // queue is full after frame 3 and loses frames 4, 5 and 6 without holding up this one.
  FrameSubscription reader = subscribe(a, 1);
  std::vector<uint32_t> read;
  for (uint32_t k = 0; k < 7; ++k) {
    a.process(block(0));
    a.process(EndOfFrame{k});
    if (auto f = reader.try_recv()) read.push_back((*f)->header.frame_index);
  }
  EXPECT_EQ(read, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(reader.frames_dropped(), 0u);
  EXPECT_EQ(reader.frames_received(), 7u);
  EXPECT_EQ(never_read.frames_dropped(), 3u);
  EXPECT_GE(capture.count("FrameSubscription: buffer full, dropping frame"), 3u);
  std::vector<uint32_t> kept;
  while (auto f = never_read.try_recv()) kept.push_back((*f)->header.frame_index);
  EXPECT_EQ(kept, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(never_read.frames_received(), 4u);

  // Both subscribers were handed the same frame object.
  FrameSubscription third = subscribe(a, 2);
  a.process(block(0));
  a.process(EndOfFrame{20});
  EXPECT_EQ(reader.try_recv()->get(), third.try_recv()->get());
}

TEST(FrameSubscription, VanishedSubscribersAreRemovedAtTheNextPublication) {
  FrameAssembler a(config::FrameAssemblerConfig{});
  FrameSubscription kept = subscribe(a, 4);
  {
    FrameSubscription gone = subscribe(a, 4);
    FrameSubscription moved = std::move(gone);  // the moved-from handle detaches nothing
  }
  // Destroying a subscription does not shorten the assembler's list. The entry stays until the
  // next frame is published.
  EXPECT_EQ(a.subscriber_count(), 2u);
  a.process(block(0));
  a.process(EndOfFrame{0});
  EXPECT_EQ(a.subscriber_count(), 1u);
  EXPECT_TRUE(kept.try_recv());
}

TEST(FrameSubscription, RecvForWaitsForTheNextFrame) {
  auto pair = SubscriberSender::new_buffered(2);
  ASSERT_TRUE(pair);
  auto& [sender, subscription] = *pair;
  EXPECT_FALSE(subscription.recv_for(std::chrono::milliseconds(1)));
  auto frame = std::make_shared<const frame::OrvaneFrameWrapper>();
  std::thread producer([&] {
    // The delay makes it likely that recv_for is already waiting when the frame arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.send(frame);
  });
  // Five seconds is only an upper bound; the call returns once the frame is there.
  auto got = subscription.recv_for(std::chrono::seconds(5));
  // Join before the assertion: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable terminates the program.
  producer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), frame.get());
}

}  // namespace
}  // namespace orvane::pipeline
