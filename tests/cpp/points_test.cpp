// Point-stream client: the single-point noise filter, frame assembly, loss accounting and the
// latest-frame slot (driven directly with serialised groups), then the client and its C face
// over loopback UDP (unicast 127.0.0.1, multicast 239.255.92.x on interface 127.0.0.1, port 0).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capi/points_c.h"
#include "net/udp_sender.h"
#include "orvane/orvane.h"
#include "points/group_assembler.h"
#include "points/point_group_handler.h"
#include "points/points_client.h"
#include "points/points_state.h"
#include "support/alloc_counter.h"
#include "support/log_capture.h"
#include "support/runtime.h"
#include "support/socket_options.h"

namespace orvane::points {
namespace {

using namespace std::chrono_literals;
using frame::DropReason;
using frame::OrvaneFrameWrapper;
using frame::PointDataWrapper;
using frame::PointGroupWrapper;

constexpr auto kWait = 3s;  // generous: the machine is shared

// A point on the x axis at `range` metres.
PointDataWrapper point_at(float range, float velocity = 0.0f,
                          DropReason reason = DropReason::SUCCESS) {
  PointDataWrapper p;
  p.x = range;
  p.radial_vel = velocity;
  p.drop_reason = reason;
  return p;
}

// A group of 32 valid points, all at `range` metres, with distinct point indices.
PointGroupWrapper make_group(uint32_t frame_index, uint32_t sequence, float range = 10.0f) {
  PointGroupWrapper g;
  g.header.message_type = frame::MessageType::POINT_GROUP;
  g.header.frame_index = frame_index;
  g.header.device_type = frame::kDeviceTypeSim;
  g.header.device_number = 7;
  g.header.proto_version = frame::kProtoVersion;
  g.header.timestamp_seconds = 1'700'000'000 + sequence;
  g.sequence_number = sequence;
  for (uint32_t b = 0; b < frame::kBlocksPerGroup; ++b) {
    for (uint32_t c = 0; c < frame::kPointsPerBlock; ++c) {
      g.blocks[b].points[c] = point_at(range);
      g.blocks[b].points[c].point_index = sequence * 32 + b * 8 + c;
    }
  }
  return g;
}

std::vector<uint8_t> serialise(const PointGroupWrapper& g) {
  std::vector<uint8_t> bytes(4096);
  bytes.resize(g.serialize_to_buffer(bytes).value());
  return bytes;
}

std::vector<PointDataWrapper> points_of(const PointGroupWrapper& g) {
  std::vector<PointDataWrapper> out;
  for (const auto& block : g.blocks)
    out.insert(out.end(), block.points.begin(), block.points.end());
  return out;
}

// Feeds serialised groups to an assembler, as the receiver task does.
struct Stream {
  explicit Stream(bool disable_spn, PointsStreamOptions options = {})
      : state(std::make_shared<PointsState>(false)),
        assembler(state, make_point_group_handler(disable_spn), options) {}

  void feed(const PointGroupWrapper& g) { feed_bytes(serialise(g)); }
  void feed_bytes(std::span<const uint8_t> bytes) {
    assembler.on_datagram(bytes, std::chrono::system_clock::now(),
                          std::chrono::steady_clock::now());
  }
  std::optional<OrvaneFrameWrapper> take() {
    OrvaneFrameWrapper f;
    if (!state->try_update_latest(f)) return std::nullopt;
    return f;
  }

  std::shared_ptr<PointsState> state;
  GroupAssembler assembler;
};

// ---- Single-point noise filter -------------------------------------------------------------

// Runs groups through a filter and returns every group it hands back, in order.
std::vector<PointGroupWrapper> run_filter(SinglePointNoiseFilter& filter,
                                          const std::vector<PointGroupWrapper>& groups) {
  std::vector<PointGroupWrapper> out;
  for (const auto& g : groups) {
    if (const auto* r = filter.process(g)) out.push_back(*r);
  }
  return out;
}

TEST(SinglePointNoiseFilter, OutputLagsOneGroupAndTheFirstBlocksLackingNeighboursAreNoise) {
  SinglePointNoiseFilter filter;
  testing::LogCapture capture;
  std::vector<PointGroupWrapper> in;
  for (uint32_t s = 0; s < 6; ++s) in.push_back(make_group(1, s));
  auto out = run_filter(filter, in);

  ASSERT_EQ(out.size(), 5u);  // nothing for the first group
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].sequence_number, i);
  // The first group's blocks 0 and 1 miss earlier neighbours (fewer than four comparisons) and
  // are marked whole; blocks 2 and 3 and every later group are judged and, on one surface, kept.
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t b = 0; b < 4; ++b) {
      const DropReason expected = i == 0 && b < 2 ? DropReason::OUTLIER : DropReason::SUCCESS;
      for (const auto& p : out[i].blocks[b].points) {
        EXPECT_EQ(p.drop_reason, expected) << "group " << i << " block " << b;
      }
    }
  }
  // Every block takes part in exactly four comparisons in steady state.
  EXPECT_FALSE(capture.contains("Too many compares"));
}

// Channel 0 of a stream on a 20 m surface holds one target point at 10 m; one more point at
// 10.5 m / +0.1 m/s (within the gates of the target) sits `offset` blocks away in time. The
// target is judged against the two blocks before and the two after it.
TEST(SinglePointNoiseFilter, APointIsKeptOnlyWithACloseNeighbourWithinTwoBlocks) {
  struct Case {
    int offset;  // 0: no close neighbour at all
    DropReason expected;
  };
  const Case cases[] = {{0, DropReason::OUTLIER},  {-1, DropReason::SUCCESS},
                        {-2, DropReason::SUCCESS}, {1, DropReason::SUCCESS},
                        {2, DropReason::SUCCESS},  {-3, DropReason::OUTLIER},
                        {3, DropReason::OUTLIER}};
  constexpr int kTarget = 4 * 3 + 1;  // group 3, block 1 in time order
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<PointGroupWrapper> in;
    for (uint32_t s = 0; s < 7; ++s) in.push_back(make_group(1, s, 20.0f));
    auto at = [&](int t) -> PointDataWrapper& { return in[t / 4].blocks[t % 4].points[0]; };
    at(kTarget) = point_at(10.0f);
    if (c.offset != 0) at(kTarget + c.offset) = point_at(10.5f, 0.1f);

    SinglePointNoiseFilter filter;
    auto out = run_filter(filter, in);
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out[3].blocks[1].points[0].drop_reason, c.expected);
    // The other channels lie on the surface and are all kept.
    EXPECT_EQ(out[3].blocks[1].points[1].drop_reason, DropReason::SUCCESS);
  }
}

TEST(SinglePointNoiseFilter, GatesAreThreeMetresApartOrOneMetreAndATenthOfAMetrePerSecond) {
  // Every point of channel 0 alternates between two ranges/velocities from block to block, so
  // each point's neighbours at +-1 block differ by the step and those at +-2 blocks are equal.
  // Equal neighbours always support; what the step does shows in a stream where the +-2
  // neighbours are made invalid.
  struct Case {
    float range_step;
    float velocity_step;
    DropReason expected;
  };
  const Case cases[] = {{3.0f, 0.0f, DropReason::OUTLIER},
                        {1.0f, 0.1f, DropReason::SUCCESS},
                        {2.0f, 0.0f, DropReason::SUCCESS},
                        {2.5f, 0.0f, DropReason::OUTLIER},
                        {0.0f, 0.25f, DropReason::SUCCESS},
                        {0.0f, 0.35f, DropReason::OUTLIER},   // beyond the velocity gate
                        {1.6f, 0.22f, DropReason::OUTLIER}};  // each within, together d > 1
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.range_step << " m, " << c.velocity_step << " m/s");
    std::vector<PointGroupWrapper> in;
    for (uint32_t s = 0; s < 6; ++s) in.push_back(make_group(1, s));
    for (int t = 0; t < 24; ++t) {
      auto& p = in[t / 4].blocks[t % 4].points[0];
      const bool odd = t % 2 == 1;
      p = point_at(odd ? 10.0f + c.range_step : 10.0f, odd ? c.velocity_step : 0.0f);
      // Keep only the points at times 9 (target), 8 and 10: its neighbours at -1 and +1.
      if (t != 8 && t != 9 && t != 10) p.drop_reason = DropReason::NO_DETECTION;
    }
    SinglePointNoiseFilter filter;
    auto out = run_filter(filter, in);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[2].blocks[1].points[0].drop_reason, c.expected);  // time 9
    // Invalid points in judged blocks keep their own reason.
    EXPECT_EQ(out[2].blocks[3].points[0].drop_reason, DropReason::NO_DETECTION);
  }
}

TEST(PointGroupHandler, DisableSpnPassesEveryDropReasonThroughUntouched) {
  auto handler = make_point_group_handler(/*disable_spn=*/true);
  for (uint32_t s = 0; s < 4; ++s) {
    PointGroupWrapper g = make_group(1, s);
    g.blocks[0].points[0] = point_at(500.0f);  // isolated: the filter would mark it
    g.blocks[1].points[3].drop_reason = DropReason::UNSET;
    g.blocks[2].points[5].drop_reason = DropReason::OUTLIER;  // set by the device
    g.blocks[3].points[7].drop_reason = DropReason::REJECTED;
    const PointGroupWrapper* out = handler->process(g);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(*out, g);
  }
}

// ---- Frame assembly ------------------------------------------------------------------------

TEST(GroupAssembler, FramesArePublishedAtTheSecondFrameChangeAndOneGroupLaterWithTheFilter) {
  struct Case {
    bool disable_spn;
    std::vector<uint32_t> frame_indices;
    size_t published_at;  // position of the group whose arrival publishes frame 8
  };
  const Case cases[] = {{true, {7, 7, 8, 8, 9}, 4}, {false, {7, 7, 8, 8, 9, 9}, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disable_spn ? "pass-through" : "noise filter");
    Stream stream(c.disable_spn, {.filter_points = true, .use_msg_stamps = true});
    for (size_t i = 0; i < c.frame_indices.size(); ++i) {
      stream.feed(make_group(c.frame_indices[i], static_cast<uint32_t>(i)));
      auto frame = stream.take();
      if (i != c.published_at) {
        EXPECT_FALSE(frame) << "group " << i;  // frame 7 is partial and never published
        continue;
      }
      ASSERT_TRUE(frame) << "group " << i;
      EXPECT_EQ(frame->header.frame_index, 8u);
      ASSERT_EQ(frame->n_points(), 64u);
      // The points of the two groups of frame 8, in order.
      auto expected = points_of(make_group(8, 2));
      auto second = points_of(make_group(8, 3));
      expected.insert(expected.end(), second.begin(), second.end());
      EXPECT_EQ(frame->points, expected);
      // The header is the group's, made a frame header stamped with the last group received.
      EXPECT_EQ(frame->header.message_type, frame::MessageType::ORVANE_FRAME);
      EXPECT_EQ(frame->header.api_version, frame::kApiVersion);
      EXPECT_EQ(frame->header.proto_version, frame::kProtoVersion);
      EXPECT_EQ(frame->device_id(), "SIM-007");
      // Stamped when frame 8 began: the last group received then (group 2, or group 3 with the
      // filter's lag).
      EXPECT_EQ(frame->header.timestamp_seconds,
                1'700'000'000 + static_cast<int64_t>(c.published_at) - 2);
      EXPECT_TRUE(frame->config.full_config().empty());
    }
    EXPECT_EQ(stream.state->drops_report().flushed_frames, 1u);
  }
}

// A group of the frame already published that arrives after the next frame began is left out:
// it neither ends the frame under assembly nor starts one of its own.
TEST(GroupAssembler, ALateGroupOfThePublishedFrameStartsNoFrame) {
  Stream stream(true, {.use_msg_stamps = true});
  // Group 3, the last of frame 8, arrives after group 4, the first of frame 9.
  const uint32_t frames[] = {7, 8, 8, 9, 8, 9, 10};
  const uint32_t sequence[] = {0, 1, 2, 4, 3, 5, 6};
  std::vector<uint32_t> published;
  for (size_t i = 0; i < std::size(frames); ++i) {
    stream.feed(make_group(frames[i], sequence[i]));
    if (auto frame = stream.take()) published.push_back(frame->header.frame_index);
  }
  EXPECT_EQ(published, (std::vector<uint32_t>{8, 9}));
  EXPECT_EQ(stream.state->drops_report().flushed_frames, 2u);
}

TEST(GroupAssembler, FilterPointsLeavesOutEveryInvalidPointIncludingNoise) {
  for (bool filter_points : {true, false}) {
    SCOPED_TRACE(filter_points);
    Stream stream(false, {.filter_points = filter_points});
    std::vector<PointGroupWrapper> groups;
    for (uint32_t s = 0; s < 8; ++s) groups.push_back(make_group(s < 3 ? 1 : s < 6 ? 2 : 3, s));
    groups[3].blocks[2].points[4] = point_at(13.0f);  // isolated: marked 16
    groups[4].blocks[0].points[1].drop_reason = DropReason::BELOW_SNR_THRESHOLD;
    for (const auto& g : groups) stream.feed(g);
    auto frame = stream.take();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->header.frame_index, 2u);
    const size_t noise = static_cast<size_t>(
        std::count_if(frame->points.begin(), frame->points.end(),
                      [](const auto& p) { return p.drop_reason == DropReason::OUTLIER; }));
    EXPECT_EQ(frame->n_points(), filter_points ? 94u : 96u);
    EXPECT_EQ(noise, filter_points ? 0u : 1u);
    EXPECT_EQ(frame->n_valid_points(), 94u);
  }
}

TEST(GroupAssembler, FrameTimeComesFromTheHostClockOrTheNormalisedGroupStamp) {
  for (bool use_msg_stamps : {false, true}) {
    SCOPED_TRACE(use_msg_stamps);
    Stream stream(true, {.use_msg_stamps = use_msg_stamps});
    for (uint32_t s = 0; s < 4; ++s) {
      auto g = make_group(s < 2 ? s : 2, s);
      g.header.timestamp_seconds = 50;
      g.header.timestamp_nanoseconds = 1'500'000'000;  // not normalised by the device
      const auto before = std::chrono::system_clock::now();
      stream.feed(g);
      if (auto frame = stream.take()) {
        ASSERT_EQ(s, 2u);
        if (use_msg_stamps) {
          EXPECT_EQ(frame->header.timestamp_seconds, 51);
          EXPECT_EQ(frame->header.timestamp_nanoseconds, 500'000'000);
        } else {
          const auto stamp = std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::seconds(frame->header.timestamp_seconds) +
                  std::chrono::nanoseconds(frame->header.timestamp_nanoseconds)));
          EXPECT_GE(stamp, before - 1s);
          EXPECT_LE(stamp, std::chrono::system_clock::now() + 1s);
        }
      }
    }
    EXPECT_EQ(stream.state->drops_report().flushed_frames, 1u);
  }
}

TEST(GroupAssembler, LostGroupsAreCountedFromSequenceGapsOnly) {
  struct Case {
    std::vector<uint32_t> sequence;
    uint64_t lost, late;
    const char* warning;  // nullptr: no warning expected
  };
  const Case cases[] = {
      {{10, 11, 14}, 2, 0, "Dropped 2 PointGroup messages (2 total)"},
      {{10, 11, 11, 9}, 0, 1, nullptr},  // repeat, reorder
      // A late group leaves the newest number where it is: 6 is the one lost.
      {{5, 3, 7}, 1, 1, "Dropped 1 PointGroup messages (1 total)"},
      // Counted lost when 12 came, taken back when it arrived: nothing lost.
      {{10, 12, 11, 13}, 0, 1, "Dropped 1 PointGroup messages (1 total)"},
      {{0xFFFFFFFE, 0xFFFFFFFF, 0, 1}, 0, 0, nullptr},  // wrap-around
      {{100, 2, 3}, 0, 0, nullptr},                     // device restart
      {{1, 3, 6}, 3, 0, "Dropped 2 PointGroup messages (3 total)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sequence));
    testing::LogCapture capture;
    Stream stream(true);
    for (uint32_t s : c.sequence) stream.feed(make_group(1, s));
    const auto report = stream.state->drops_report();
    EXPECT_EQ(report.dropped_groups, c.lost);
    EXPECT_EQ(report.late_groups, c.late);
    EXPECT_EQ(report.processed_groups, c.sequence.size());
    if (c.warning) {
      EXPECT_TRUE(capture.contains(c.warning));
    } else {
      EXPECT_FALSE(capture.contains("PointGroup messages"));
    }
  }
}

TEST(GroupAssembler, MalformedAndForeignDatagramsAreIgnoredSilently) {
  testing::LogCapture capture;
  Stream stream(true);
  stream.feed(make_group(1, 10));

  auto frame_message = make_group(1, 50);
  frame_message.header.message_type = frame::MessageType::ORVANE_FRAME;
  auto truncated = serialise(make_group(1, 60));
  truncated.resize(truncated.size() / 2);
  const std::vector<uint8_t> garbage = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8};
  stream.feed(frame_message);
  stream.feed_bytes(truncated);
  stream.feed_bytes(garbage);
  stream.feed_bytes({});

  stream.feed(make_group(2, 11));
  stream.feed(make_group(3, 12));
  const auto report = stream.state->drops_report();
  EXPECT_EQ(report.processed_groups, 3u);
  EXPECT_EQ(report.dropped_groups, 0u);  // sequence numbers 50 and 60 were never accounted
  // Frame 2 holds only its own group: nothing of the ignored datagrams leaked into it.
  auto frame = stream.take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->points, points_of(make_group(2, 11)));
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("points_client"), std::string::npos) << line;
  }
}

TEST(GroupAssembler, AnIncompatibleProtoVersionIsWarnedAboutAndTheFrameUsed) {
  testing::LogCapture capture;
  Stream stream(true);
  for (uint32_t s = 0; s < 4; ++s) {
    auto g = make_group(s, s);
    g.header.proto_version = {frame::kVersionKindProto, frame::kReleaseTagRc, 0, 3, 1};
    stream.feed(g);
  }
  EXPECT_TRUE(
      capture.contains("Received incompatible proto version 0.3.1-rc to API proto "
                       "version 0.2.2"));
  auto frame = stream.take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.frame_index, 2u);
}

// ---- Latest-frame slot ---------------------------------------------------------------------

TEST(PointsState, TakingFramesCountsDeliveredAndReplacedFrames) {
  testing::LogCapture capture;
  Stream stream(true);
  uint32_t seq = 0;
  // Each call publishes one frame (frames 1, 2, 3, ...) after the first partial one.
  auto publish_next = [&] {
    stream.feed(make_group(seq, seq));
    ++seq;
  };
  publish_next();
  publish_next();  // frame 0 discarded
  EXPECT_FALSE(stream.take());
  publish_next();  // frame 1 published
  auto first = stream.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.frame_index, 1u);
  EXPECT_FALSE(stream.take()) << "a frame is returned once";

  publish_next();  // frame 2
  publish_next();  // frame 3 replaces it
  auto newest = stream.take();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->header.frame_index, 3u);
  EXPECT_TRUE(capture.contains("Dropped 1 frames since last read"));

  auto report = stream.state->drops_report();
  EXPECT_EQ(report.delivered_frames, 2u);
  EXPECT_EQ(report.dropped_frames, 1u);
  EXPECT_EQ(report.flushed_frames, 3u);

  // The summary, in order.
  testing::LogCapture summary;
  report.processed_groups = 10;
  report.dropped_groups = 2;
  report.log_summary();
  const std::vector<std::string> expected = {
      "Total processed frames: 2", "Total processed point groups: 10",
      "Dropped frames: 1 [33.333332062%]", "Flushed frames: 3",
      "Dropped point groups: 2 [16.666666031%]"};
  auto lines = summary.lines();
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
  }
}

TEST(PointsState, WaitingTakesTheNextPublishedFrameAndCloseEndsTheWait) {
  Stream stream(true);
  stream.feed(make_group(0, 0));
  stream.feed(make_group(1, 1));  // frame 0 is partial and discarded
  OrvaneFrameWrapper frame;
  EXPECT_FALSE(stream.state->update_latest_for(frame, 1ms));

  std::thread publisher([&] {
    std::this_thread::sleep_for(30ms);
    stream.feed(make_group(2, 2));  // frame 1
  });
  ASSERT_TRUE(stream.state->update_latest_for(frame, 30s));
  publisher.join();
  EXPECT_EQ(frame.header.frame_index, 1u);
  EXPECT_FALSE(stream.state->update_latest_for(frame, 1ms)) << "a frame is returned once";

  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    stream.state->close();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stream.state->update_latest_for(frame, 30s));
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stream.feed(make_group(3, 3));  // frame 2, published after close: no wait takes it
  EXPECT_FALSE(stream.state->update_latest_for(frame, 30s));
  EXPECT_EQ(stream.state->drops_report().delivered_frames, 1u);
}

TEST(PointsState, ATooSmallBufferKeepsTheFrameForALargerOne) {
  testing::LogCapture capture;
  Stream stream(true);
  for (uint32_t s = 0; s < 3; ++s) stream.feed(make_group(s, s));
  std::vector<uint8_t> small(100);
  EXPECT_FALSE(stream.state->move_latest_into(small));
  EXPECT_TRUE(capture.contains("Failed to serialize frame: Buffer too small"));
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0; }));

  std::vector<uint64_t> storage(1024);
  std::span<uint8_t> large(reinterpret_cast<uint8_t*>(storage.data()), storage.size() * 8);
  auto n = stream.state->move_latest_into(large);
  ASSERT_TRUE(n);
  OrvaneFrameWrapper parsed;
  ASSERT_TRUE(parsed.update_from_buffer(large.first(*n)));
  EXPECT_EQ(parsed.header.frame_index, 1u);
  EXPECT_EQ(parsed.points, points_of(make_group(1, 1)));
  EXPECT_FALSE(stream.state->move_latest_into(large)) << "taken already";
  EXPECT_EQ(stream.state->drops_report().delivered_frames, 1u);
}

TEST(PointsState, SteadyStateReceptionAssemblyAndTakingDoNotAllocate) {
  // The frame's point list is swapped with the slot's at publication, so once both lists and
  // the caller's frame have grown, frames keep coming without a single allocation.
  Stream stream(false);
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t s = 0; s < 400; ++s) datagrams.push_back(serialise(make_group(s / 20, s)));
  OrvaneFrameWrapper frame;
  size_t taken = 0;
  auto feed_and_take = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      stream.feed_bytes(datagrams[i]);
      taken += stream.state->try_update_latest(frame) ? 1 : 0;
    }
  };
  feed_and_take(0, 100);
  {
    testing::AllocationCounter counter;
    feed_and_take(100, datagrams.size());
    EXPECT_EQ(counter.count(), 0u);
  }
  EXPECT_EQ(taken, 18u);
  EXPECT_EQ(frame.header.frame_index, 18u);
}

// ---- Client and runtime over loopback ------------------------------------------------------

std::string loopback(uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

// Polls until a frame arrives or kWait passes.
std::optional<OrvaneFrameWrapper> wait_for_frame(PointsClient& client) {
  OrvaneFrameWrapper frame;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (client.try_update_latest(frame)) return frame;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

void send_groups(net::UdpSender& sender, uint32_t first, uint32_t count) {
  for (uint32_t s = first; s < first + count; ++s) {
    auto bytes = serialise(make_group(s / 4, s));
    ASSERT_TRUE(sender.send(std::as_bytes(std::span(bytes))));
  }
}

TEST(PointsClient, ReceivesFramesOverUnicastAndMulticastAndStopsPromptly) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime) << fmt::format("{:#}", runtime.error());
  EXPECT_EQ((*runtime)->thread_count(), std::max(1u, std::thread::hardware_concurrency()));

  struct Case {
    const char* name;
    bool multicast;
  };
  for (const Case c : {Case{"unicast", false}, Case{"multicast", true}}) {
    SCOPED_TRACE(c.name);
    if (c.multicast && !orvane::testing::multicast_interface_settable()) {
      std::printf("multicast case skipped: %s\n", orvane::testing::kNoMulticastInterface);
      continue;
    }
    testing::LogCapture capture;
    net::UdpReceiverConfig config =
        c.multicast ? net::UdpReceiverConfig(net::MulticastReceiverConfig::with_interface(
                          "0.0.0.0:0", "239.255.92.1", "127.0.0.1"))
                    : net::UdpReceiverConfig(net::UnicastReceiverConfig{"127.0.0.1:0"});
    auto client = PointsClient::create((*runtime)->executor(), config, {}, true,
                                       make_point_group_handler(false));
    ASSERT_TRUE(client) << fmt::format("{:#}", client.error());
    const uint16_t port = (*client)->local_endpoint().port();
    auto sender =
        c.multicast ? net::UdpSender::multicast({.bind_addr = "127.0.0.1:0",
                                                 .group_addr = fmt::format("239.255.92.1:{}", port),
                                                 .ttl = 1})
                    : net::UdpSender::unicast("127.0.0.1:0", loopback(port));
    ASSERT_TRUE(sender) << fmt::format("{:#}", sender.error());

    // Frames 0..4 of four groups each; frame 0 is partial, frames 1..3 are published once the
    // filter has passed on the first group of the next frame.
    send_groups(*sender, 0, 4 * 5);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while ((*client)->drops_report().processed_groups < 20 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    auto frame = wait_for_frame(**client);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->header.frame_index, 3u);
    EXPECT_EQ(frame->n_points(), 128u);
    auto report = (*client)->drops_report();
    EXPECT_EQ(report.processed_groups, 20u);
    EXPECT_EQ(report.dropped_groups, 0u);
    EXPECT_EQ(report.flushed_frames, 3u);
    EXPECT_EQ((*client)->timing().inter_arrival().count(), 19u);

    // The task ends on the cancel; destruction does not wait out its time limit.
    client->reset();
    EXPECT_FALSE(capture.contains("did not stop within"));
    EXPECT_TRUE(capture.contains("PointsClient shutting down"));
    EXPECT_TRUE(capture.contains("Flushed frames: 3"));
    EXPECT_TRUE(capture.contains("No dropped point groups"));
  }
}

TEST(PointsClient, CreationFailsForBadAddressesAndPortsInUse) {
  auto runtime = Runtime::create(1);
  ASSERT_TRUE(runtime);
  auto first =
      PointsClient::create((*runtime)->executor(), net::UnicastReceiverConfig{"127.0.0.1:0"}, {},
                           false, make_point_group_handler(true));
  ASSERT_TRUE(first);
  const net::UdpReceiverConfig bad[] = {
      net::UnicastReceiverConfig{"not an address"},
      net::UnicastReceiverConfig{loopback((*first)->local_endpoint().port())},
      net::MulticastReceiverConfig::with_interface("0.0.0.0:0", "10.0.0.1", "127.0.0.1"),
      net::MulticastReceiverConfig::with_interface("0.0.0.0:0", "239.255.92.2", "nonsense"),
  };
  for (const auto& config : bad) {
    EXPECT_FALSE(PointsClient::create((*runtime)->executor(), config, {}, false,
                                      make_point_group_handler(true)));
  }
}

// ---- C face --------------------------------------------------------------------------------

TEST(PointsC, NullArgumentsAndBadTextsFailWithoutCrashing) {
  testing::LogCapture capture;
  const char bad_utf8[] = {'1', '2', '7', '.', '0', '.', '0', '.', '1', ':', '0', '\xff', 0};
  const OrvanePointsClientPair failures[] = {
      new_unicast_points_client_c(nullptr, true, false),
      new_unicast_points_client_c(bad_utf8, true, false),
      new_unicast_points_client_c("127.0.0.1:99999", true, false),
      new_multicast_points_client_c(nullptr, "239.255.92.3", "127.0.0.1", true, false),
      new_multicast_points_client_c("0.0.0.0:0", nullptr, "127.0.0.1", true, false),
      new_multicast_points_client_c("0.0.0.0:0", "239.255.92.3", nullptr, true, false),
      new_multicast_points_client_c("0.0.0.0:0", "127.0.0.1", "127.0.0.1", true, false),
  };
  for (const auto& pair : failures) {
    EXPECT_EQ(pair.client, nullptr);
    EXPECT_EQ(pair.runtime, nullptr);
  }
  EXPECT_TRUE(capture.contains("new_unicast_points_client_c: null bind_addr pointer"));
  EXPECT_TRUE(capture.contains("new_unicast_points_client_c: bind_addr contains invalid UTF-8"));
  EXPECT_TRUE(capture.contains("new_multicast_points_client_c: null interface_addr pointer"));

  uint8_t buffer[16] = {1, 2, 3};
  OrvanePointsClient* null_client = nullptr;
  EXPECT_EQ(move_latest_into_c(nullptr, buffer, sizeof buffer), -1);
  EXPECT_EQ(move_latest_into_c(&null_client, buffer, sizeof buffer), -1);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[2], 3);
  free_points_client(nullptr, nullptr);
}

TEST(PointsC, UnicastClientServesFramesIntoTheCallersBuffer) {
  testing::LogCapture capture;
  OrvanePointsClientPair pair = new_unicast_points_client_c("127.0.0.1:0", true, true);
  ASSERT_NE(pair.client, nullptr);
  ASSERT_NE(pair.runtime, nullptr);
  const uint16_t port = pair.client->client->local_endpoint().port();
  auto sender = net::UdpSender::unicast("127.0.0.1:0", loopback(port));
  ASSERT_TRUE(sender);

  std::vector<uint64_t> storage(2048);
  auto* out = reinterpret_cast<uint8_t*>(storage.data());
  EXPECT_EQ(move_latest_into_c(&pair.client, out, storage.size() * 8), 0) << "no frame yet";
  EXPECT_EQ(move_latest_into_c(&pair.client, nullptr, 0), 0);
  send_groups(*sender, 0, 3 * 4);  // frames 0, 1, 2: frame 1 is published

  int64_t n = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    n = move_latest_into_c(&pair.client, out, 64);  // too small: the frame stays
    if (capture.contains("Failed to serialize frame: Buffer too small")) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(n, 0);
  n = move_latest_into_c(&pair.client, out, storage.size() * 8);
  ASSERT_GT(n, 0);
  OrvaneFrameWrapper frame;
  ASSERT_TRUE(frame.update_from_buffer({out, static_cast<size_t>(n)}));
  EXPECT_EQ(frame.header.frame_index, 1u);
  EXPECT_EQ(frame.n_points(), 128u);
  EXPECT_EQ(move_latest_into_c(&pair.client, out, storage.size() * 8), 0) << "taken already";

  // The task ends on the cancel; destruction does not wait out its time limit.
  free_points_client(pair.client, pair.runtime);
  EXPECT_FALSE(capture.contains("did not stop within"));
  EXPECT_TRUE(capture.contains("Total processed frames: 1"));
}

TEST(PointsC, FreeingTheRuntimeFirstIsSafe) {
  if (!orvane::testing::multicast_interface_settable()) {
    GTEST_SKIP() << orvane::testing::kNoMulticastInterface;
  }
  OrvanePointsClientPair pair =
      new_multicast_points_client_c("0.0.0.0:0", "239.255.92.4", "127.0.0.1", false, false);
  ASSERT_NE(pair.client, nullptr);
  // Against the documented order: the runtime lives on until the client is gone.
  free_points_client(nullptr, pair.runtime);
  const uint16_t port = pair.client->client->local_endpoint().port();
  auto sender = net::UdpSender::multicast(
      {.bind_addr = "127.0.0.1:0", .group_addr = fmt::format("239.255.92.4:{}", port), .ttl = 1});
  ASSERT_TRUE(sender);
  send_groups(*sender, 0, 4);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (pair.client->client->drops_report().processed_groups < 4 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pair.client->client->drops_report().processed_groups, 4u);
  free_points_client(pair.client, nullptr);
}

}  // namespace
}  // namespace orvane::points
