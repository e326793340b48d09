/*
 * Feeds hand-built message streams through the spatial outlier filter and the elevation
 * interpolator and checks the status the points come out with. The helpers build blocks of eight
 * points, push a stream through a stage's process call and pick the blocks out of what it emits.
 * Both stages judge a block by later blocks as well as earlier ones, so they hold blocks back, and
 * the streams end with EndOfFrame to get the last ones out. Tests that read the filter's closing
 * summary start the log capture first and let the filter go out of scope before they look. The
 * comparison of vector and scalar code flips a switch outside the filter, which has to be set back
 * after the reference run.
 */
#include <cmath>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/dsp/point_lanes.h"
#include "pipeline/elevation_interpolator.h"
#include "pipeline/spatial_outlier_filter.h"
#include "support/alloc_counter.h"
#include "support/log_capture.h"
#include "support/vector_targets.h"

namespace orvane::pipeline {
namespace {

// A block of eight valid points at one range and velocity; elevation indices follow the ramp
// count's switch setting (2 × switch + 32 × channel).
PointsBlock points_block(uint16_t ramp, float range, float velocity = 0.0f, uint8_t kind = 2,
                         uint16_t azimuth_index = 0, uint8_t toggle = 0) {
  PointsBlock b;
  b.ramp_count = ramp;
  b.frame_start_toggle = toggle;
  // Switch settings repeat every 32 ramp counts: ramp 34 gives 17 % 16 = 1, so base is 2 and
  // channel 1 gets elevation 34. The highest index is 30 + 32 × 7 = 254, which still fits uint8_t.
  // Indices built here are even.
  const auto base = static_cast<uint8_t>(2 * ((ramp / 2) % 16));
  for (uint8_t ch = 0; ch < 8; ++ch) {
    InternalPoint& p = b.points[ch];
    p.status = status::kValid;
    p.range_m = range;
    p.radial_velocity_mps = velocity;
    p.pairing_kind = kind;
    p.azimuth_index = azimuth_index;
    p.elevation_index = static_cast<uint8_t>(base + 32 * ch);
    p.reflectance_db = 10.0f;
    p.snr_linear = 100.0f;
  }
  return b;
}

// Output need not match input one to one: a Dropped may yield nothing and an EndOfFrame may
// release several blocks. The stage is taken by reference so that the caller can run further
// streams through it or read its report afterwards.
template <typename Stage>
std::vector<PointsStreamMessage> run(Stage& stage, std::vector<PointsStreamMessage> items) {
  std::vector<PointsStreamMessage> out;
  auto collect = [&](PointsStreamMessage&& m) { out.push_back(std::move(m)); };
  for (auto& item : items) stage.process(std::move(item), collect);
  return out;
}

// Keeps the order of emission and skips other messages, so index i is the i-th block sent as long
// as the stage preserves order and loses no block.
std::vector<PointsBlock> blocks_of(const std::vector<PointsStreamMessage>& items) {
  std::vector<PointsBlock> out;
  for (const auto& m : items) {
    if (const auto* b = std::get_if<PointsBlock>(&m)) out.push_back(*b);
  }
  return out;
}

// Fields not set here keep their defaults, so the filter stays enabled unless a test turns it off.
config::SpatialOutlierConfig filter_config(uint8_t min_valid, uint8_t cluster, float support) {
  config::SpatialOutlierConfig c;
  c.min_valid_neighbors = min_valid;
  c.point_cluster_size = cluster;
  c.support_threshold = support;
  return c;
}

// ---- Spatial outlier filter ---------------------------------------------------------------------

TEST(RangeDopplerTolerance, GrowsLinearlyAndContinuesPastTheReference) {
  config::RdOutlierConfig rd;
  rd.range_thresh_min_m = 0.1f;
  rd.range_thresh_max_m = 0.4f;
  rd.doppler_thresh_min_mps = 0.08f;
  rd.doppler_thresh_max_mps = 0.2f;
  rd.ref_range_m = 150.0f;
  RangeDopplerTolerance t{rd};
  // The tolerance is min + (max - min) × range / reference. At 300 m, twice the reference, that is
  // 0.1 + 0.3 × 2 = 0.7 m and 0.08 + 0.12 × 2 = 0.32 m/s: the maximum is the value at the
  // reference range, not a cap.
  EXPECT_FLOAT_EQ(t.range_at(0.0f), 0.1f);
  EXPECT_FLOAT_EQ(t.range_at(150.0f), 0.4f);
  EXPECT_FLOAT_EQ(t.range_at(300.0f), 0.7f);
  EXPECT_FLOAT_EQ(t.doppler_at(300.0f), 0.32f);
  // An infinite reference range makes the slope zero, so the minimum applies at any finite range.
  // The tolerance is built anew because the one above was made from the old settings.
  rd.ref_range_m = std::numeric_limits<float>::infinity();
  EXPECT_FLOAT_EQ(RangeDopplerTolerance{rd}.range_at(300.0f), 0.1f);
}

TEST(SpatialOutlierFilter, JudgesEachPointByItsNeighbours) {
  struct Case {
    std::string name;
    config::SpatialOutlierConfig config;
    PointsBlock centre;
    std::vector<PointsBlock> neighbours;  // placed one slot after the centre each
    // Expected for the eight points of the centre block. kRejectedByCluster covers both too few
    // valid neighbours and too few that agree in range and velocity; kRejectedBySupport is reached
    // only once both counts suffice.
    uint8_t status;
  };
  // With the default tolerances a point at 20 m allows 0.1 + 0.3 × 20 / 150 = 0.14 m and 0.08 +
  // 0.12 × 20 / 150 = 0.096 m/s. So 0.05 m and 0.01 m/s apart agree, while 1 m/s apart does not.
  std::vector<Case> cases = {
      {"zero thresholds validate a lone point",
       filter_config(0, 0, 0.0f),
       points_block(0, 20),
       {},
       status::kValid},
      {"no neighbour at all",
       filter_config(1, 1, 0.0f),
       points_block(0, 20),
       {},
       status::kRejectedByCluster},
      {"agreeing kind-1 neighbour lends 1.0 >= 1.0 - 0.5",
       filter_config(1, 1, 1.0f),
       points_block(0, 20, 0, 2),
       {points_block(2, 20.05f, 0.01f, 1)},
       status::kValid},
      {"agreeing kind-5 neighbour lends only 0.0625 < 0.5",
       filter_config(1, 1, 1.0f),
       points_block(0, 20, 0, 2),
       {points_block(2, 20.05f, 0.01f, 5)},
       status::kRejectedBySupport},
      {"tolerance 0.7 m at 300 m: 0.65 m apart agree",
       filter_config(1, 1, 0.0f),
       points_block(0, 300),
       {points_block(2, 300.65f)},
       status::kValid},
      {"tolerance 0.7 m at 300 m: 0.75 m apart do not",
       filter_config(1, 1, 0.0f),
       points_block(0, 300),
       {points_block(2, 300.75f)},
       status::kRejectedByCluster},
      {"Doppler apart: valid neighbour but no cluster",
       filter_config(1, 1, 0.0f),
       points_block(0, 20, 0.0f),
       {points_block(2, 20, 1.0f)},
       status::kRejectedByCluster},
      {"two columns away is no neighbour",
       filter_config(1, 1, 0.0f),
       points_block(0, 20),
       {points_block(2, 20, 0, 2, 2)},
       status::kRejectedByCluster},
      {"elevation 6 apart (ramp 6: switch 3) is no neighbour",
       filter_config(1, 0, 0.0f),
       points_block(0, 20),
       {points_block(6, 20)},
       status::kRejectedByCluster},
      {"elevation 4 apart (ramp 4: switch 2) is",
       filter_config(1, 1, 0.0f),
       points_block(0, 20),
       {points_block(4, 20)},
       status::kValid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new filter for each case keeps blocks of one case from becoming neighbours in the next.
    SpatialOutlierFilter filter(c.config, config::RdOutlierConfig{});
    std::vector<PointsStreamMessage> in;
    in.emplace_back(c.centre);
    for (const PointsBlock& b : c.neighbours) in.emplace_back(b);
    // The centre comes first and its neighbours after it, so its verdict has to wait for them; the
    // end of frame settles whatever is still waiting.
    in.emplace_back(EndOfFrame{0});
    auto out = blocks_of(run(filter, std::move(in)));
    ASSERT_EQ(out.size(), 1 + c.neighbours.size());
    // One expected status fits the whole block: channels are 32 elevation steps apart and so
    // cannot back each other, and each meets the neighbour block's same channel at the same
    // distance.
    for (const InternalPoint& p : out[0].points) EXPECT_EQ(p.status, c.status);
  }
}

// The cluster size and support threshold are zero, so a single valid neighbour decides the result.
// The indices are set by hand because points_block makes only even ones, which cannot be 5 apart.
TEST(SpatialOutlierFilter, ElevationFiveApartIsNoNeighbour) {
  // Channel 0: elevation indices 10 and 15 (5 apart); channel 1: 42 and 46 (4 apart).
  SpatialOutlierFilter filter(filter_config(1, 0, 0.0f), config::RdOutlierConfig{});
  PointsBlock a = points_block(0, 20), b = points_block(2, 20);
  for (int ch = 0; ch < 8; ++ch) {
    a.points[ch].elevation_index = static_cast<uint8_t>(32 * ch + 10);
    b.points[ch].elevation_index = static_cast<uint8_t>(32 * ch + (ch == 0 ? 15 : 14));
  }
  std::vector<PointsStreamMessage> in{a, b, EndOfFrame{0}};
  auto out = blocks_of(run(filter, std::move(in)));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].points[0].status, status::kRejectedByCluster);  // 10 vs 15
  EXPECT_EQ(out[0].points[1].status, status::kValid);              // 42 vs 46
}

// A and B have the same column and elevation but only each other for support, since the blocks
// between them lie in column 9. Their distance is 1 + 3 + 12 = 16 slots, so the three dropped
// blocks must count as slots for the two to meet.
TEST(SpatialOutlierFilter, DroppedKeepsShortGapsNeighbourlyAndIsConsumed) {
  testing::LogCapture capture;
  {
    SpatialOutlierFilter filter(filter_config(1, 1, 0.0f), config::RdOutlierConfig{});
    // A, Dropped(3), 12 blocks of a far column, B: B sits 16 slots after A, a neighbour slot.
    std::vector<PointsStreamMessage> in;
    in.emplace_back(points_block(0, 20));
    in.emplace_back(Dropped{3});
    for (int i = 0; i < 12; ++i) in.emplace_back(points_block(2, 20, 0, 2, 9));
    in.emplace_back(points_block(32, 20));
    in.emplace_back(EndOfFrame{7});
    auto out = run(filter, std::move(in));
    ASSERT_EQ(out.size(), 15u);  // 14 blocks and the end of frame, no Dropped
    EXPECT_EQ(std::get<EndOfFrame>(out.back()).frame, 7u);
    auto blocks = blocks_of(out);
    EXPECT_EQ(blocks.front().points[0].status, status::kValid);
    EXPECT_EQ(blocks.back().points[0].status, status::kValid);
    EXPECT_EQ(blocks[1].points[0].status, status::kValid);  // the far column backs itself
    SpatialFilterReport r = filter.report();
    EXPECT_EQ(r.dropped_blocks, 3u);
    // Dropped blocks enter neither the validated nor the rejected count: 14 blocks of 8 points
    // make 112.
    EXPECT_EQ(r.validated, 14u * 8u);
  }
  // Checked after the inner scope because the closing summary is expected when the filter is
  // destroyed.
  EXPECT_TRUE(capture.contains("SpatialOutlierFilter shutting down"));
  EXPECT_TRUE(
      capture.contains("  Points validated: 112, rejected: 0 (cluster: 0, support: 0) "
                       "[0.00%]"));
  EXPECT_TRUE(capture.contains("  Dropped blocks (from upstream): 3"));
}

TEST(SpatialOutlierFilter, LogsConfigurationAndSummary) {
  testing::LogCapture capture;
  {
    SpatialOutlierFilter filter(filter_config(1, 1, 1.0f), config::RdOutlierConfig{});
    PointsBlock lone = points_block(0, 20);
    // A point that arrives without a valid status keeps it and stays out of the totals, which is
    // why the summary below reports 7 points and not 8. Those 7 fail for lack of neighbours, so
    // they count under cluster although a support threshold is set too.
    lone.points[7].status = status::kNoDetection;  // untouched, not counted
    std::vector<PointsStreamMessage> in{lone, EndOfFrame{0}};
    auto out = blocks_of(run(filter, std::move(in)));
    EXPECT_EQ(out[0].points[7].status, status::kNoDetection);
    // A peak pair block must be logged and swallowed; passing it on would call this and fail the
    // test.
    auto unexpected = [](PointsStreamMessage&&) { FAIL(); };
    filter.process(PeakPairBlock{}, unexpected);
  }
  EXPECT_TRUE(capture.contains(
      "SpatialOutlierFilter: enabled=true, rd_outlier=(range [0.10, 0.40]m, doppler [0.08, "
      "0.20]m/s, ref_range 150.0m), min_valid_neighbors=1, point_cluster_size=1, "
      "support_threshold=1.000"));
  EXPECT_TRUE(capture.contains(
      "SpatialOutlierFilter received unexpected PeakPairBlock — should have been converted "
      "upstream"));
  EXPECT_TRUE(
      capture.contains("  Points validated: 0, rejected: 7 (cluster: 7, support: 0) [100.00%]"));
  EXPECT_TRUE(capture.contains("  No dropped blocks from upstream"));
}

TEST(SpatialOutlierFilter, DisabledCountsValidPointsOnly) {
  // Thresholds that a lone block could not meet if the filter were enabled, so a valid status here
  // means that judging was skipped. The eight points still count as validated.
  config::SpatialOutlierConfig config = filter_config(14, 14, 5.0f);
  config.enabled = false;
  SpatialOutlierFilter filter(config, config::RdOutlierConfig{});
  std::vector<PointsStreamMessage> in{points_block(0, 20), EndOfFrame{0}};
  auto out = blocks_of(run(filter, std::move(in)));
  EXPECT_EQ(out[0].points[0].status, status::kValid);
  EXPECT_EQ(filter.report().validated, 8u);
}

// The filter and the input are built before counting starts, and the first round is counted too.
// Whatever memory the filter needs must therefore be in place once it is constructed, and neither
// a Dropped nor an end of frame may cause an allocation.
TEST(SpatialOutlierFilter, SteadyStateDoesNotAllocate) {
  SpatialOutlierFilter filter(config::SpatialOutlierConfig{}, config::RdOutlierConfig{});
  std::vector<PointsBlock> frame;
  for (int i = 0; i < 64; ++i) {
    frame.push_back(points_block(static_cast<uint16_t>(2 * i), 20 + 0.01f * static_cast<float>(i),
                                 0, 2, static_cast<uint16_t>(i / 16)));
  }
  size_t emitted = 0;
  auto count = [&](PointsStreamMessage&& m) { emitted += std::holds_alternative<PointsBlock>(m); };
  testing::AllocationCounter allocations;
  for (int round = 0; round < 4; ++round) {
    for (const PointsBlock& b : frame) filter.process(b, count);
    filter.process(Dropped{2}, count);
    filter.process(EndOfFrame{0}, count);
  }
  EXPECT_EQ(allocations.count(), 0u);
  // Each round's end of frame releases all 64 of its blocks, and Dropped adds none.
  EXPECT_EQ(emitted, 4u * 64u);
}

// The filter judges a sensor's blocks (one valid point per elevation group) with vector tests
// and any other neighbourhood sample by sample; both must give every point the same status.
TEST(SpatialOutlierFilter, VectorTestsMatchSampleBySample) {
  // The fixed seed gives the reference and the vector runs the same stream, and makes a mismatch
  // repeatable.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<PointsBlock> stream;
  for (int i = 0; i < 3000; ++i) {
    PointsBlock b = points_block(static_cast<uint16_t>(2 * i), 0.0f, 0.0f, 0,
                                 static_cast<uint16_t>(i / 16 % 4));
    // Switch settings 14 … 17 put the channels on both sides of a group edge (elevation 28 …
    // 34 + 32 × channel, 0 to 6 apart); now and then one up to 127 wraps them around.
    const auto base = static_cast<uint8_t>(2 * (i % 50 < 45 ? 14 + rng() % 4 : rng() % 128));
    for (uint8_t ch = 0; ch < 8; ++ch) {
      InternalPoint& p = b.points[ch];
      // The cast wraps modulo 256. Steps of 32 still put the eight channels in eight different
      // groups: with base 34, channel 0 falls in the second group and channel 7 wraps to index 2
      // in the first.
      p.elevation_index = static_cast<uint8_t>(base + 32 * ch);
      p.status = unit(rng) < 0.85f ? status::kValid : status::kNoPartner;
      // Ranges and velocities a tolerance or so apart, so that both sides of every test occur.
      p.range_m = 20.0f + 0.15f * static_cast<float>(rng() % 5) + 0.01f * unit(rng);
      // Around 20 m the velocity tolerance is about 0.096 m/s, so points with equal velocity agree
      // and points one step of 0.1 apart just do not.
      p.radial_velocity_mps = 0.1f * static_cast<float>(rng() % 3);
      p.pairing_kind = static_cast<uint8_t>(rng() % 6);
    }
    // Now and then two points share a group, which only the sample-by-sample path takes.
    if (i % 97 == 0) b.points[1].elevation_index = b.points[0].elevation_index;
    stream.push_back(b);
  }
  // Builds a new filter for each run, so no blocks or counts carry over. The switch is set before
  // the filter exists and reset once the stream is through, which covers construction and
  // processing and leaves the vector path on for what follows.
  auto judge = [&](bool sample_by_sample) {
    use_scalar_reference(sample_by_sample);
    SpatialOutlierFilter filter(filter_config(3, 2, 1.5f), config::RdOutlierConfig{});
    std::vector<PointsStreamMessage> in(stream.begin(), stream.end());
    in.emplace_back(EndOfFrame{0});
    auto out = blocks_of(run(filter, std::move(in)));
    use_scalar_reference(false);
    SpatialFilterReport r = filter.report();
    // Demands plenty of points in each outcome; otherwise two paths that agree only because one
    // verdict dominates would pass.
    EXPECT_GT(r.validated, 1000u);
    EXPECT_GT(r.rejected_cluster, 1000u);
    EXPECT_GT(r.rejected_support, 100u);
    return out;
  };
  const std::vector<PointsBlock> reference = judge(true);
  // On every vector instruction set here: the eight groups are one vector or two.
  testing::for_each_vector_target([&] {
    const std::vector<PointsBlock> vector_out = judge(false);
    ASSERT_EQ(vector_out.size(), reference.size());
    for (size_t i = 0; i < reference.size(); ++i) {
      // Statuses are compared point by point because equal totals could hide verdicts swapped
      // between points. The first mismatch ends the check for the current vector target.
      for (size_t ch = 0; ch < 8; ++ch) {
        ASSERT_EQ(vector_out[i].points[ch].status, reference[i].points[ch].status)
            << "block " << i << " channel " << ch;
      }
    }
  });
}

// ---- Elevation interpolator ---------------------------------------------------------------------

TEST(ElevationInterpolator, RejectsOddAndBoundaryIndices) {
  struct Case {
    std::vector<uint8_t> list;
    std::string error;
  };
  // Indices 0 and 254 are the ends of the even range, so a beam is missing on one side and there
  // is nothing to average. In the last list 7 is reported before 0, as the first bad entry ends
  // the check.
  std::vector<Case> cases = {
      {{0}, "Cannot interpolate elevation index 0 (boundary)"},
      {{254}, "Cannot interpolate elevation index 254 (boundary)"},
      {{3}, "Elevation index 3 must be even"},
      {{34, 7, 0}, "Elevation index 7 must be even"},  // checked in list order
  };
  for (const Case& c : cases) {
    config::ElevationInterpConfig config;
    config.missing_elevations = c.list;
    auto r = ElevationInterpolator::create(config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  testing::LogCapture capture;
  config::ElevationInterpConfig ok;
  // 252 is the highest index accepted, since 254 still lies beyond it.
  ok.missing_elevations = {34, 252};
  EXPECT_TRUE(ElevationInterpolator::create(ok));
  EXPECT_TRUE(
      capture.contains("ElevationInterpolator: range_threshold=5.000m, "
                       "doppler_threshold=0.250m/s"));
}

// A run of blocks with ramp counts 0, 2, 4, …; channel 1's range is 10 + 0.1 × switch.
std::vector<PointsStreamMessage> run_of_blocks(const std::vector<uint16_t>& ramps) {
  std::vector<PointsStreamMessage> in;
  for (uint16_t r : ramps) {
    PointsBlock b = points_block(r, 30.0f, 0.5f);
    // Channel 1 gets values that grow evenly with the switch setting, so the mean of two
    // neighbours is easy to predict: switches 0 and 2 have 10.0 and 10.2 m, mean 10.1. The other
    // channels stay at 30 m.
    b.points[1].range_m = 10.0f + 0.1f * static_cast<float>((r / 2) % 16);
    b.points[1].reflectance_db = static_cast<float>(r);
    in.emplace_back(b);
  }
  in.emplace_back(EndOfFrame{0});
  return in;
}

TEST(ElevationInterpolator, ReplacesConfiguredBeamsFromTheBeamsAboveAndBelow) {
  config::ElevationInterpConfig config;
  config.missing_elevations = {34};  // channel 1, switch 1
  // The neighbours of a switch-1 block are 0.2 m apart in these streams, well inside this
  // threshold, so the cases turn on the position of the blocks alone.
  config.range_threshold = 0.5f;
  auto interp = ElevationInterpolator::create(config);
  ASSERT_TRUE(interp);

  struct Case {
    std::string name;
    std::vector<uint16_t> ramps;
    size_t block;  // the switch-1 block under test
    uint8_t status;
    float range;
  };
  // Interpolation needs a block 2 ramp counts before and one 2 after in the same frame. In 30, 32,
  // 34, 36 the tested block is 34 (17 % 16 = switch 1) between 32 and 36. In 94, 98, 100 it is 98
  // (49 % 16 = 1), whose predecessor is 4 away.
  std::vector<Case> cases = {
      {"in a run: the average of switch 0 and switch 2", {0, 2, 4, 6}, 1, status::kValid, 10.1f},
      {"second column", {30, 32, 34, 36}, 2, status::kValid, 10.1f},
      {"last block before the end of frame", {0, 2}, 1, status::kNoInterpolation, 10.1f},
      {"first block of the frame", {2, 4}, 0, status::kNoInterpolation, 10.1f},
      {"ramp counts not 2 apart after", {0, 2, 6}, 1, status::kNoInterpolation, 10.1f},
      {"ramp counts not 2 apart before", {94, 98, 100}, 1, status::kNoInterpolation, 10.1f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One interpolator serves all the cases, so the end of frame closing each stream has to keep
    // its blocks from serving as neighbours in the next.
    auto out = run(*interp, run_of_blocks(c.ramps));
    // The extra one is the end of frame. A block that cannot be interpolated is still passed on,
    // with its point marked.
    ASSERT_EQ(out.size(), c.ramps.size() + 1);
    ASSERT_TRUE(std::holds_alternative<EndOfFrame>(out.back()));
    auto blocks = blocks_of(out);
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].ramp_count, c.ramps[i]);  // order kept
      for (int ch = 0; ch < 8; ++ch) {
        const InternalPoint& p = blocks[i].points[ch];
        if (i == c.block && ch == 1) {
          EXPECT_EQ(p.status, c.status);
          if (c.status == status::kValid) {
            EXPECT_FLOAT_EQ(p.range_m, c.range);
            EXPECT_FLOAT_EQ(p.reflectance_db, static_cast<float>(c.ramps[i]));  // (r-2 + r+2)/2
            EXPECT_EQ(p.elevation_index, 34);
          }
        } else {
          // Only channel 1 of the switch-1 block carries the configured elevation; other points
          // must pass through valid.
          EXPECT_EQ(p.status, status::kValid) << i << " " << ch;
        }
      }
    }
  }
}

TEST(ElevationInterpolator, NeighboursMustAgreeStrictly) {
  config::ElevationInterpConfig config;
  config.missing_elevations = {34};
  config.range_threshold = 0.5f;
  config.doppler_threshold = 0.25f;
  auto interp = ElevationInterpolator::create(config);
  ASSERT_TRUE(interp);
  struct Case {
    float above_range, below_range, above_v, below_v;
    uint8_t status;
  };
  // 10.0, 10.5, 0.25 and the thresholds are exact in binary, so the differences equal the
  // threshold without rounding and really test the strict comparison.
  std::vector<Case> cases = {
      {10.0f, 10.5f, 0, 0, status::kNoInterpolation},  // exactly the threshold: not below it
      {10.0f, 10.49f, 0, 0, status::kValid},
      {10.0f, 10.0f, 0, 0.25f, status::kNoInterpolation},
      {10.0f, 10.0f, 0, 0.24f, status::kValid},
  };
  for (const Case& c : cases) {
    // Blocks 0 and 2 surround the switch-1 block, so changing their channel 1 changes exactly the
    // two beams that get averaged.
    auto in = run_of_blocks({0, 2, 4});
    std::get<PointsBlock>(in[0]).points[1].range_m = c.above_range;
    std::get<PointsBlock>(in[2]).points[1].range_m = c.below_range;
    std::get<PointsBlock>(in[0]).points[1].radial_velocity_mps = c.above_v;
    std::get<PointsBlock>(in[2]).points[1].radial_velocity_mps = c.below_v;
    auto blocks = blocks_of(run(*interp, std::move(in)));
    EXPECT_EQ(blocks[1].points[1].status, c.status) << c.below_range << " " << c.below_v;
  }
  // An invalid neighbour prevents it too.
  auto in = run_of_blocks({0, 2, 4});
  // Range and velocity still agree here (10.0 and 10.2 m), so only the neighbour's status can
  // prevent the interpolation.
  std::get<PointsBlock>(in[2]).points[1].status = status::kRejectedByCluster;
  EXPECT_EQ(blocks_of(run(*interp, std::move(in)))[1].points[1].status, status::kNoInterpolation);
}

TEST(ElevationInterpolator, SwitchZeroTakesTheBeamAboveFromTheNeighbouringChannel) {
  // Elevation 32 (channel 1, switch 0) of a CCW frame: above is channel 0 at switch 15 of the
  // previous block (30), below channel 1 at switch 1 of the next (34). In a CW frame the table
  // looks below in channel 0 instead, which is no adjacent beam here.
  config::ElevationInterpConfig config;
  config.missing_elevations = {32};
  auto interp = ElevationInterpolator::create(config);
  ASSERT_TRUE(interp);
  // Range and velocity are the same in every block, so the agreement test cannot decide the
  // outcome; only the choice of beams does. With toggle 1 the beams are 30 and 34, both adjacent
  // to 32. With toggle 0 the lookup below goes to channel 0 of ramp 34, which is elevation 2, and
  // the point must be marked instead of averaged.
  for (uint8_t toggle : std::initializer_list<uint8_t>{1, 0}) {
    std::vector<PointsStreamMessage> in;
    for (uint16_t r : std::initializer_list<uint16_t>{30, 32, 34})
      in.emplace_back(points_block(r, 12.0f, 0.0f, 2, 0, toggle));
    in.emplace_back(EndOfFrame{0});
    auto blocks = blocks_of(run(*interp, std::move(in)));
    EXPECT_EQ(blocks[1].points[1].status, toggle == 1 ? status::kValid : status::kNoInterpolation);
  }
}

}  // namespace
}  // namespace orvane::pipeline
