#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/peak_combiner.h"
#include "pipeline/sliding_window_buffer.h"
#include "support/alloc_counter.h"
#include "support/log_capture.h"

namespace orvane::pipeline {
namespace {

using protocol::PeaksMessage;
using Window = SlidingWindowBuffer<PeakPairBlock>;

constexpr float kBandwidth = 1.0e9f;
constexpr float kMHz = 1.0e6f;

// A consistent up/down pair whose eight channels all carry the same two peaks.
PeakPairBlock pair_block(float f_up, float f_down, uint8_t up_status = status::kValid,
                         uint8_t down_status = status::kValid, uint16_t ramp = 100) {
  PeaksMessage u, d;
  u.set_ramp_count(ramp);
  u.set_laser_waveform_segment(0);
  u.set_switch_setting(5);
  d.set_ramp_count(static_cast<uint16_t>(ramp + 1));
  d.set_laser_waveform_segment(1);
  d.set_switch_setting(5);
  PeakPairBlock b;
  b.up = u;
  b.down = d;
  b.azimuth_index = 3;
  b.elevation_base = 10;
  b.ramp_count = ramp;
  for (size_t ch = 0; ch < 8; ++ch) {
    b.peaks[ch] = {f_up, 1000.0f, 1.0f, up_status};
    b.peaks[8 + ch] = {f_down, 1000.0f, 1.0f, down_status};
  }
  return b;
}

// A window whose slots hold the given blocks (others empty).
Window place(const std::map<int, PeakPairBlock>& slots) {
  Window w;
  for (int s = 0; s < static_cast<int>(Window::kSlots); ++s) {
    auto it = slots.find(s);
    if (it != slots.end()) {
      w.push(it->second);
    } else {
      w.push_empty();
    }
  }
  return w;
}

struct Fixture {
  DspParams params;
  sensor::SensorState state;
  MirrorVelocityLut lut = MirrorVelocityLut::zero();

  Fixture() {
    params.bandwidth_override = true;
    params.bandwidth_hz = kBandwidth;
  }
  CombinerInputs inputs() const { return {params, state, lut, MirrorBiasPair{}}; }
};

client::PeakCombineConfig combine_config(bool removal, size_t cluster_min_size = 1,
                                         std::optional<float> beat_thresh = std::nullopt) {
  client::PeakCombineConfig c;
  c.beat_outlier_removal = removal;
  c.cluster_min_size = cluster_min_size;
  c.beat_thresh_hz = beat_thresh;
  return c;
}

std::vector<PointsStreamMessage> run(PeakCombiner& combiner, const Fixture& f,
                                     std::vector<PointsStreamMessage> items) {
  std::vector<PointsStreamMessage> out;
  auto collect = [&](PointsStreamMessage&& m) { out.push_back(std::move(m)); };
  for (auto& item : items) combiner.process(std::move(item), f.inputs(), collect);
  return out;
}

// "P" for a Points item, "D<n>", "E<k>".
std::string kinds(const std::vector<PointsStreamMessage>& items) {
  std::string s;
  for (const auto& m : items) {
    if (std::holds_alternative<PointsBlock>(m)) s += "P";
    if (const auto* d = std::get_if<Dropped>(&m)) s += "D" + std::to_string(d->pairs);
    if (const auto* e = std::get_if<EndOfFrame>(&m)) s += "E" + std::to_string(e->frame);
    if (std::holds_alternative<PeakPairBlock>(m)) s += "B";
  }
  return s;
}

float literal_range(float fu, float fd) { return raw_range(fu, fd, kBandwidth); }

TEST(SlidingWindowBuffer, BlocksMoveFromTheNewestSlotToTheCentre) {
  SlidingWindowBuffer<int> w;
  EXPECT_EQ(w.center(), nullptr);
  for (int i = 0; i < 18; ++i) w.push(i);
  EXPECT_EQ(w.center(), nullptr);
  EXPECT_EQ(*w.at(36), 17);
  EXPECT_EQ(*w.at(19), 0);
  EXPECT_TRUE(w.has_pending());
  w.push(18);
  EXPECT_EQ(*w.center(), 0);  // 18 pushes after it arrived
  for (int i = 19; i < 37 + 5; ++i) w.push(i);
  EXPECT_EQ(*w.at(0), 5);  // blocks 0 … 4 left through slot 0
  EXPECT_EQ(*w.center(), 23);
  w.push_empty();
  EXPECT_EQ(w.at(36), nullptr);
  w.clear();
  for (size_t s = 0; s < Window::kSlots; ++s) EXPECT_EQ(w.at(s), nullptr);
  EXPECT_FALSE(w.has_pending());
}

TEST(PeakCombiner, LogsItsConfiguration) {
  testing::LogCapture capture;
  PeakCombiner defaults(client::PeakCombineConfig{}, client::RdOutlierConfig{});
  EXPECT_TRUE(capture.contains(
      "PeakCombiner: twin_only=false, beat_outlier_removal=true, cluster_min_size=1, "
      "rd_outlier=(range [0.100, 0.400]m, doppler [0.080, 0.200]m/s, ref_range 150.0m), "
      "beat_thresh=range-dependent (derived from rd_outlier), snr_pre_threshold=enabled "
      "(max=13.0dB, min=10.0dB, slope=6.00e-7 dB/Hz)"));
  client::PeakCombineConfig c = combine_config(false, 3, 250000.0f);
  c.snr_pre_threshold_enabled = false;
  PeakCombiner custom(c, client::RdOutlierConfig{});
  EXPECT_TRUE(capture.contains("beat_outlier_removal=false, cluster_min_size=3"));
  EXPECT_TRUE(
      capture.contains("beat_thresh=250000.0Hz (static override), snr_pre_threshold=disabled"));
}

TEST(BeatThresholds, RangeDependentOrStatic) {
  client::RdOutlierConfig rd;  // 0.1 … 0.4 m, 0.08 … 0.2 m/s, reference 150 m
  auto dynamic = BeatThresholds::resolve(client::PeakCombineConfig{}, rd, kBandwidth);
  const float per_metre = 2.0f * kBandwidth / kSpeedOfLightTimesRamp;
  EXPECT_FLOAT_EQ(dynamic.f_ref, 150.0f * per_metre);
  EXPECT_FLOAT_EQ(dynamic.at(0.0f), 0.08f * kTwoOverWavelength + 0.1f * per_metre);
  EXPECT_FLOAT_EQ(dynamic.at(-dynamic.f_ref), 0.2f * kTwoOverWavelength + 0.4f * per_metre);
  // Beyond the reference the line continues.
  EXPECT_FLOAT_EQ(dynamic.at(2.0f * dynamic.f_ref) - dynamic.at(dynamic.f_ref),
                  dynamic.at(dynamic.f_ref) - dynamic.at(0.0f));

  auto fixed = BeatThresholds::resolve(combine_config(true, 1, 250000.0f), rd, kBandwidth);
  for (float f : {0.0f, 1.0e6f, -40.0e6f, 120.0e6f}) EXPECT_EQ(fixed.at(f), 250000.0f);

  rd.ref_range_m = 0.0f;  // no usable reference: the minimum everywhere
  auto flat = BeatThresholds::resolve(client::PeakCombineConfig{}, rd, kBandwidth);
  EXPECT_FLOAT_EQ(flat.at(50.0e6f), flat.thr_min);
}

// The centre (slot 18) and its neighbours placed in the window, combined directly.
struct CombineCase {
  std::string name;
  client::PeakCombineConfig config;
  std::map<int, PeakPairBlock> slots;
  uint8_t status;
  uint8_t kind;
  float range;     // checked for valid points
  float velocity;  // checked for valid points
  DspParams params_change = {};
  bool change_params = false;
};

TEST(PeakCombiner, CombinesTheCentreChannelByChannel) {
  const float fu = 20 * kMHz, fd = -10 * kMHz;
  std::vector<CombineCase> cases;

  cases.push_back({"no neighbours, outlier removal off: the twin is its own median (kind 3)",
                   combine_config(false),
                   {{18, pair_block(fu, fd)}},
                   status::kValid,
                   pairing::kConfirmedNoRemoval,
                   literal_range(fu, fd),
                   radial_velocity(fu, fd)});
  cases.push_back({"no neighbours, outlier removal on: support 0 < 1 on both attempts",
                   combine_config(true, 1),
                   {{18, pair_block(fu, fd)}},
                   status::kNoPartner,
                   pairing::kNone,
                   0,
                   0});
  cases.push_back({"two agreeing neighbours confirm the twin (kind 2)",
                   combine_config(true, 1),
                   {{18, pair_block(fu, fd)}, {17, pair_block(fu, fd)}, {19, pair_block(fu, fd)}},
                   status::kValid,
                   pairing::kConfirmed,
                   literal_range(fu, fd),
                   radial_velocity(fu, fd)});
  {
    // Support tie (1 : 1) anchors on the down side: the candidates are up peaks; the median is
    // the slower pair's up peak (slot 17), so the velocity is borrowed from it and the range
    // rebuilt from the centre's down peak.
    const float fu_a = 12 * kMHz, fd_b = -3 * kMHz;
    float v = radial_velocity(fu_a, fd);
    float range = (v * kTwoOverWavelength - fd) * kSpeedOfLightTimesRamp / (2 * kBandwidth);
    cases.push_back(
        {"support tie anchors down",
         combine_config(false),
         {{18, pair_block(fu, fd)}, {17, pair_block(fu_a, fd)}, {19, pair_block(fu, fd_b)}},
         status::kValid,
         pairing::kBorrowedFar,
         range,
         v});
  }
  {
    // Anchored down (the centre's up peak is invalid): four survivors with up peaks 1 … 4 MHz.
    // With downs at -20 MHz the 3 MHz pair is the slower one; with downs at -1 MHz the 2 MHz.
    for (float down : {-20 * kMHz, -1 * kMHz}) {
      std::map<int, PeakPairBlock> slots = {{18, pair_block(fu, down, status::kNoDetection)}};
      int slot_of[4] = {17, 19, 2, 34};
      for (int i = 0; i < 4; ++i) slots[slot_of[i]] = pair_block((i + 1) * kMHz, down);
      float median_up = down < -10 * kMHz ? 3 * kMHz : 2 * kMHz;
      float v = radial_velocity(median_up, down);
      float range = (v * kTwoOverWavelength - down) * kSpeedOfLightTimesRamp / (2 * kBandwidth);
      cases.push_back({"four survivors 1, 2, 3, 4 MHz, downs " + std::to_string(down),
                       combine_config(false), slots, status::kValid,
                       std::abs(down) > 5 * kMHz ? pairing::kBorrowedFar : pairing::kBorrowedNear,
                       range, v});
    }
  }
  {
    // t = 500 Hz: the literal partner lies 1 kHz from the neighbours' consensus and is
    // replaced; the pairing kind follows the anchor's magnitude.
    for (float up : {10 * kMHz, 3 * kMHz}) {
      const float own_down = -10 * kMHz, consensus = -10 * kMHz - 1000.0f;
      std::map<int, PeakPairBlock> slots = {{18, pair_block(up, own_down)},
                                            {17, pair_block(up, consensus)},
                                            {19, pair_block(up, consensus)},
                                            {2, pair_block(up, consensus)}};
      float v = radial_velocity(up, consensus);
      float range = (up - v * kTwoOverWavelength) * kSpeedOfLightTimesRamp / (2 * kBandwidth);
      cases.push_back({"literal partner 1 kHz off with t = 500 Hz, anchor " + std::to_string(up),
                       combine_config(true, 1, 500.0f), slots, status::kValid,
                       up > 5 * kMHz ? pairing::kBorrowedFar : pairing::kBorrowedNear, range, v});
    }
  }
  {
    // The first attempt (anchored up on two neighbours) borrows a range below range_min; the
    // second, anchored down, keeps the literal pair.
    DspParams bounded;
    bounded.bandwidth_override = true;
    bounded.bandwidth_hz = kBandwidth;
    bounded.range_min = {true, 1.0f};
    const float up = 1 * kMHz, down = -9 * kMHz;
    CombineCase c{"failed first attempt retried on the other side",
                  combine_config(false),
                  {{18, pair_block(up, down)},
                   {17, pair_block(up, 0.5f * kMHz)},
                   {19, pair_block(up, 0.5f * kMHz)}},
                  status::kValid,
                  pairing::kConfirmedNoRemoval,
                  literal_range(up, down),
                  radial_velocity(up, down)};
    c.params_change = bounded;
    c.change_params = true;
    cases.push_back(c);
  }
  {
    // Candidates from inconsistent pairs (ramp counts not consecutive) do not survive.
    PeakPairBlock broken = pair_block(fu, fd);
    broken.down->set_ramp_count(7);
    cases.push_back({"inconsistent centre pair: no survivor",
                     combine_config(false),
                     {{18, broken}},
                     status::kNoPartnerSecondAttempt,
                     pairing::kNone,
                     0,
                     0});
    PeakPairBlock far = pair_block(fu, fd);
    far.azimuth_index = 5;  // two columns away: not a neighbour
    cases.push_back({"a block two columns away is no neighbour",
                     combine_config(true, 1),
                     {{18, pair_block(fu, fd)}, {17, far}},
                     status::kNoPartner,
                     pairing::kNone,
                     0,
                     0});
  }

  for (const CombineCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.change_params) f.params = c.params_change;
    PeakCombiner combiner(c.config, client::RdOutlierConfig{});
    Window w = place(c.slots);
    PointsBlock out = combiner.combine_center(w, f.inputs());
    EXPECT_EQ(out.ramp_count, 100);
    for (const InternalPoint& p : out.points) {
      EXPECT_EQ(p.status, c.status);
      EXPECT_EQ(p.pairing_kind, c.kind);
      EXPECT_EQ(p.azimuth_index, 3);
      if (c.status == status::kValid) {
        EXPECT_NEAR(p.range_m, c.range, 1e-4f);
        EXPECT_NEAR(p.radial_velocity_mps, c.velocity, 1e-5f);
      }
    }
  }
}

TEST(PeakCombiner, TwinOnlyPairsLiterally) {
  Fixture f;
  f.state.calibration.datum_delta_x_m = 0.25f;
  client::PeakCombineConfig config;
  config.twin_only = true;
  PeakCombiner combiner(config, client::RdOutlierConfig{});

  // A real pair of raw peaks: bin 400 up, bin 3796 (negative) down.
  PeakPairBlock b = pair_block(0, 0);
  for (size_t ch = 0; ch < 8; ++ch) {
    b.up->set_peak(ch, {768, 400, 50000, 1000000, 50000});
    b.down->set_peak(ch, {768, 3796, 50000, 1000000, 50000});
  }
  PointsBlock out = combiner.combine_center(place({{18, b}}), f.inputs());
  for (const InternalPoint& p : out.points) {
    EXPECT_EQ(p.status, status::kValid);
    EXPECT_EQ(p.pairing_kind, pairing::kTwin);
    EXPECT_NEAR(p.range_m,
                literal_range(400 * kBinWidthHz, 3796 * kBinWidthHz - kSampleRateHz) - 0.25f,
                1e-4f);
  }

  // Line-scan start-up marks survive literal pairing.
  PeakPairBlock startup = b;
  startup.mark_all_dropped(status::kLinescanStartup);
  out = combiner.combine_center(place({{18, startup}}), f.inputs());
  for (const InternalPoint& p : out.points) EXPECT_EQ(p.status, status::kLinescanStartup);

  // A lone ramp gives no pair: status 21, range minus the datum offset.
  PeakPairBlock lone = b;
  lone.down.reset();
  out = combiner.combine_center(place({{18, lone}}), f.inputs());
  for (const InternalPoint& p : out.points) {
    EXPECT_EQ(p.status, status::kNoPartner);
    EXPECT_EQ(p.pairing_kind, pairing::kNone);
    EXPECT_FLOAT_EQ(p.range_m, -0.25f);
  }
}

TEST(PeakCombiner, StreamLagsEighteenBlocksAndFlushesOnMarkers) {
  Fixture f;
  PeakCombiner combiner(combine_config(true, 1), client::RdOutlierConfig{});
  std::vector<PointsStreamMessage> in;
  for (int i = 0; i < 20; ++i) in.emplace_back(pair_block(20 * kMHz, -10 * kMHz));
  auto out = run(combiner, f, std::move(in));
  EXPECT_EQ(kinds(out), "PP");  // blocks 0 and 1 reached the centre

  in.clear();
  in.emplace_back(EndOfFrame{4});
  in.emplace_back(PointsBlock{});
  in.emplace_back(EndOfFrame{5});
  out = run(combiner, f, std::move(in));
  EXPECT_EQ(kinds(out), std::string(18, 'P') + "E4PE5");
  // Neighbours on both sides confirm every pair; the last block of the frame still has 18
  // older neighbours.
  for (size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(std::get<PointsBlock>(out[i]).points[0].pairing_kind, pairing::kConfirmed);
  }
}

TEST(PeakCombiner, GapsSeparateNeighbours) {
  // Two blocks alone support each other; a Dropped marker between them flushes the first
  // before the second arrives, so neither finds a neighbour.
  for (int gap : {-1, 1, 50}) {
    SCOPED_TRACE(gap);
    Fixture f;
    PeakCombiner combiner(combine_config(true, 1), client::RdOutlierConfig{});
    std::vector<PointsStreamMessage> in;
    in.emplace_back(pair_block(20 * kMHz, -10 * kMHz));
    if (gap >= 0) in.emplace_back(Dropped{static_cast<uint16_t>(gap)});
    in.emplace_back(pair_block(20 * kMHz, -10 * kMHz, status::kValid, status::kValid, 102));
    in.emplace_back(EndOfFrame{1});
    auto out = run(combiner, f, std::move(in));
    EXPECT_EQ(kinds(out), gap >= 0 ? "PD" + std::to_string(gap) + "PE1" : "PPE1");
    for (const auto& m : out) {
      if (const auto* b = std::get_if<PointsBlock>(&m)) {
        EXPECT_EQ(b->points[0].status, gap >= 0 ? status::kNoPartner : status::kValid);
      }
    }
  }
}

TEST(PeakCombiner, SteadyStateDoesNotAllocate) {
  Fixture f;
  PeakCombiner combiner(combine_config(true, 2), client::RdOutlierConfig{});
  std::vector<PeakPairBlock> blocks;
  for (int i = 0; i < 64; ++i) {
    blocks.push_back(pair_block((20 + 0.01f * i) * kMHz, -10 * kMHz, status::kValid, status::kValid,
                                static_cast<uint16_t>(2 * i)));
  }
  size_t points = 0;
  auto count = [&](PointsStreamMessage&& m) { points += std::holds_alternative<PointsBlock>(m); };
  testing::AllocationCounter allocations;
  for (int round = 0; round < 4; ++round) {
    for (const PeakPairBlock& b : blocks) combiner.process(b, f.inputs(), count);
    combiner.process(Dropped{3}, f.inputs(), count);
    combiner.process(EndOfFrame{static_cast<uint32_t>(round)}, f.inputs(), count);
  }
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(points, 4u * 64u);
}

}  // namespace
}  // namespace orvane::pipeline
