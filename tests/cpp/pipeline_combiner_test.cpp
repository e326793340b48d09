/*
 * Tests the combiner that turns blocks of up-ramp and down-ramp peaks into points, together with
 * the sliding window it reads neighbours from. Some tests place blocks in a window and call
 * combine_center directly; others stream messages through process and compare the order of what
 * comes out. Hand-worked cases cover the choice of anchor side, the median partner, borrowed
 * velocities and the retry on the other side. A second, plainer pairing then computes the same
 * points on random windows, and status, kind, range and velocity must match exactly. Helpers at
 * the top build consistent pairs, windows and inputs around one fixed bandwidth.
 */
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/peak_combiner.h"
#include "pipeline/sliding_window_buffer.h"
#include "support/alloc_counter.h"
#include "support/log_capture.h"
#include "support/vector_targets.h"

namespace orvane::pipeline {
namespace {

using protocol::PeaksMessage;
using Window = SlidingWindowBuffer<PeakPairBlock>;

// Fixture forces this bandwidth into the params, and literal_range and the expected values in the
// cases use it too. A change in only one of those places would scale expected and computed ranges
// differently.
constexpr float kBandwidth = 1.0e9f;
constexpr float kMHz = 1.0e6f;

// A consistent up/down pair whose eight channels all carry the same two peaks.
PeakPairBlock pair_block(float f_up, float f_down, uint8_t up_status = status::kValid,
                         uint8_t down_status = status::kValid, uint16_t ramp = 100) {
  // The segments 0 and 1, the down ramp count one above the up ramp's and the equal switch
  // settings are what makes a pair consistent. A case that needs an inconsistent pair alters one
  // of them afterwards.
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
  // Every block gets the same azimuth and elevation, so two blocks in neighbouring slots count as
  // neighbours unless a case moves one away.
  b.azimuth_index = 3;
  b.elevation_base = 10;
  b.ramp_count = ramp;
  for (size_t ch = 0; ch < 8; ++ch) {
    // Up peaks sit at indices 0 to 7 and down peaks at 8 to 15, so a channel's partner is 8
    // entries further on.
    b.peaks[ch] = {f_up, 1000.0f, 1.0f, up_status};
    b.peaks[8 + ch] = {f_down, 1000.0f, 1.0f, down_status};
  }
  return b;
}

// A window whose slots hold the given blocks (others empty).
Window place(const std::map<int, PeakPairBlock>& slots) {
  Window w;
  // A push enters at the newest slot and shifts the rest down, so pushing slot 0 first and filling
  // all the slots leaves each block at its key. The empty pushes keep the distances right;
  // skipping them would close the gaps. Keys outside the window are silently ignored.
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

// With removal false the support needed is zero, whatever cluster_min_size says. Leaving
// beat_thresh empty selects the range-dependent threshold, and a value replaces it at every
// frequency.
config::PeakCombineConfig combine_config(bool removal, size_t cluster_min_size = 1,
                                         std::optional<float> beat_thresh = std::nullopt) {
  config::PeakCombineConfig c;
  c.beat_outlier_removal = removal;
  c.cluster_min_size = cluster_min_size;
  c.beat_thresh_hz = beat_thresh;
  return c;
}

// Returns only what these items cause to be emitted. Blocks still waiting in the combiner's window
// stay there, so a second call on the same combiner continues the stream.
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

// The newest slot is 36 and the centre is 18. After pushes 0 to 17, value 17 is in slot 36 and
// value 0 in slot 36 - 17 = 19, so the centre is still empty. After 42 pushes into 37 slots the
// values 0 to 4 are gone, which leaves 5 in slot 0 and 5 + 18 = 23 at the centre.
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
  PeakCombiner defaults(config::PeakCombineConfig{}, config::RdOutlierConfig{});
  EXPECT_TRUE(capture.contains(
      "PeakCombiner: twin_only=false, beat_outlier_removal=true, cluster_min_size=1, "
      "rd_outlier=(range [0.100, 0.400]m, doppler [0.080, 0.200]m/s, ref_range 150.0m), "
      "beat_thresh=range-dependent (derived from rd_outlier), snr_pre_threshold=enabled "
      "(max=13.0dB, min=10.0dB, slope=6.00e-7 dB/Hz)"));
  config::PeakCombineConfig c = combine_config(false, 3, 250000.0f);
  c.snr_pre_threshold_enabled = false;
  PeakCombiner custom(c, config::RdOutlierConfig{});
  EXPECT_TRUE(capture.contains("beat_outlier_removal=false, cluster_min_size=3"));
  EXPECT_TRUE(
      capture.contains("beat_thresh=250000.0Hz (static override), snr_pre_threshold=disabled"));
}

TEST(BeatThresholds, RangeDependentOrStatic) {
  config::RdOutlierConfig rd;  // 0.1 … 0.4 m, 0.08 … 0.2 m/s, reference 150 m
  auto dynamic = BeatThresholds::resolve(config::PeakCombineConfig{}, rd, kBandwidth);
  // Beat frequency per metre of range. With the constant 4911.8 that reference_channel writes out,
  // this is 2e9 / 4911.8, about 407 kHz per metre, so the 150 m reference lies near 61 MHz.
  const float per_metre = 2.0f * kBandwidth / kSpeedOfLightTimesRamp;
  EXPECT_FLOAT_EQ(dynamic.f_ref, 150.0f * per_metre);
  // The threshold adds a velocity tolerance and a range tolerance, both converted to Hz: about 103
  // kHz + 41 kHz = 144 kHz at zero, rising to 258 kHz + 163 kHz = 421 kHz at the reference. The
  // next check uses a negative frequency because only the magnitude counts.
  EXPECT_FLOAT_EQ(dynamic.at(0.0f), 0.08f * kTwoOverWavelength + 0.1f * per_metre);
  EXPECT_FLOAT_EQ(dynamic.at(-dynamic.f_ref), 0.2f * kTwoOverWavelength + 0.4f * per_metre);
  // Beyond the reference the line continues.
  EXPECT_FLOAT_EQ(dynamic.at(2.0f * dynamic.f_ref) - dynamic.at(dynamic.f_ref),
                  dynamic.at(dynamic.f_ref) - dynamic.at(0.0f));

  auto fixed = BeatThresholds::resolve(combine_config(true, 1, 250000.0f), rd, kBandwidth);
  for (float f : {0.0f, 1.0e6f, -40.0e6f, 120.0e6f}) EXPECT_EQ(fixed.at(f), 250000.0f);

  rd.ref_range_m = 0.0f;  // no usable reference: the minimum everywhere
  auto flat = BeatThresholds::resolve(config::PeakCombineConfig{}, rd, kBandwidth);
  // A zero reference range would put a zero in the slope's divisor, so the line has to collapse to
  // its minimum even at 50 MHz.
  EXPECT_FLOAT_EQ(flat.at(50.0e6f), flat.thr_min);
}

// The centre (slot 18) and its neighbours placed in the window, combined directly.
struct CombineCase {
  std::string name;
  config::PeakCombineConfig config;
  std::map<int, PeakPairBlock> slots;
  uint8_t status;
  uint8_t kind;
  float range;     // checked for valid points
  float velocity;  // checked for valid points
  // Used only when change_params is set, and then it replaces the fixture's params as a whole,
  // including the bandwidth override.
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
    // Up support comes from slot 19 and down support from slot 17, hence the tie. The up
    // candidates are 12 and 20 MHz, whose pairs have mean beats of 1 and 5 MHz, so 12 MHz wins as
    // the slower. It is 8 MHz from the centre's own up peak, far over the threshold, so its
    // velocity of 0.775 m/s is borrowed. The range then follows from 1 + 10 = 11 MHz, about 27.0
    // m.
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
      // The undetected up peak removes the centre from the candidates, which leaves an even count
      // of four and so forces the choice between the two middle ones.
      std::map<int, PeakPairBlock> slots = {{18, pair_block(fu, down, status::kNoDetection)}};
      int slot_of[4] = {17, 19, 2, 34};
      for (int i = 0; i < 4; ++i)
        slots[slot_of[i]] = pair_block(static_cast<float>(i + 1) * kMHz, down);
      // The middle candidates are 2 and 3 MHz. With downs at -20 MHz the mean beats are -9 and
      // -8.5 MHz, so 3 MHz is slower; with downs at -1 MHz they are 0.5 and 1 MHz, so 2 MHz is.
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
      // The up side has support 3 and the down side 0, because 1000 Hz exceeds the 500 Hz
      // threshold, so the anchor is up. The centre's own down peak has no supporter within 500 Hz
      // and is removed as an outlier, while each neighbour's down peak is backed by the other two.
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
    // These params replace the fixture's entirely, so the bandwidth override has to be repeated
    // for the expected range to hold.
    bounded.bandwidth_override = true;
    bounded.bandwidth_hz = kBandwidth;
    bounded.range_min = {true, 1.0f};
    // Anchored up, the sorted partners are -9, 0.5 and 0.5 MHz and the median is 0.5. The borrowed
    // mean beat is 0.75 MHz, which leaves 0.25 MHz of range, about 0.61 m and under the 1 m
    // minimum. Anchored down, no neighbour agrees with -9 MHz, so the centre's own pair is the
    // only candidate and gives about 12.3 m.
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
    // The up ramp is 100, so the partner would have to be 101. With removal off no support is
    // needed, and the pair fails on consistency alone, on both attempts.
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
    PeakCombiner combiner(c.config, config::RdOutlierConfig{});
    Window w = place(c.slots);
    PointsBlock out = combiner.combine_center(w, f.inputs());
    EXPECT_EQ(out.ramp_count, 100);
    // pair_block gives the eight channels identical peaks, so one expected result applies to each
    // point. Range and velocity are compared only for valid points, since the failing cases list
    // zeros as placeholders.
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
  config::PeakCombineConfig config;
  config.twin_only = true;
  PeakCombiner combiner(config, config::RdOutlierConfig{});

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
  PeakCombiner combiner(combine_config(true, 1), config::RdOutlierConfig{});
  std::vector<PointsStreamMessage> in;
  // Block i reaches the centre on push i + 18, counting from zero, so 20 pushes release blocks 0
  // and 1 and leave 18 waiting for the marker.
  for (int i = 0; i < 20; ++i) in.emplace_back(pair_block(20 * kMHz, -10 * kMHz));
  auto out = run(combiner, f, std::move(in));
  EXPECT_EQ(kinds(out), "PP");  // blocks 0 and 1 reached the centre

  in.clear();
  in.emplace_back(EndOfFrame{4});
  // A block that already holds points does not wait in the window: it comes out between the two
  // markers, in its place in the stream.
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
    PeakCombiner combiner(combine_config(true, 1), config::RdOutlierConfig{});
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

// The blocks, the combiner and the callback exist before the counter starts, so only process is
// measured. Each round ends in markers that flush the window, which is why all 64 blocks of a
// round come out as points and the total is exactly 256.
TEST(PeakCombiner, SteadyStateDoesNotAllocate) {
  Fixture f;
  PeakCombiner combiner(combine_config(true, 2), config::RdOutlierConfig{});
  std::vector<PeakPairBlock> blocks;
  for (int i = 0; i < 64; ++i) {
    blocks.push_back(pair_block((20 + 0.01f * static_cast<float>(i)) * kMHz, -10 * kMHz,
                                status::kValid, status::kValid, static_cast<uint16_t>(2 * i)));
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

namespace orvane::pipeline {
namespace {

// The consensus pairing written out plainly (vectors, a sort of all survivors),
// against which the combiner's allocation-free version is checked on random neighbourhoods.
InternalPoint reference_channel(const config::PeakCombineConfig& config, const Window& w,
                                const Fixture& f, uint8_t ch) {
  const PeakPairBlock& c = *w.center();
  std::vector<const PeakPairBlock*> nbs;
  for (uint8_t slot : Window::kNeighborSlots) {
    const PeakPairBlock* b = w.at(slot);
    if (b && std::abs(b->azimuth_index - c.azimuth_index) <= 1 &&
        std::abs(b->elevation_base - c.elevation_base) <= 4) {
      nbs.push_back(b);
    }
  }
  const float B = kBandwidth;
  auto thr = BeatThresholds::resolve(config, config::RdOutlierConfig{}, B);
  auto valid = [](const ProcessedPeak& p) { return p.status == status::kValid; };
  // The cast makes the ramp counter wrap, so 65535 followed by 0 still counts as consecutive. The
  // up beat must be strictly above the down beat, which keeps the pair's range positive.
  auto consistent = [&](const PeakPairBlock& b) {
    return b.up && b.down && b.up->laser_waveform_segment() == 0 &&
           b.down->laser_waveform_segment() == 1 &&
           b.down->ramp_count() == static_cast<uint16_t>(b.up->ramp_count() + 1) &&
           b.up->switch_setting() == b.down->switch_setting() &&
           b.up->mirror_encoder_count_latched() == b.down->mirror_encoder_count_latched() &&
           b.peaks[ch].beat_frequency_hz > b.peaks[8 + ch].beat_frequency_hz;
  };
  auto geometry = BlockGeometry::compute(0, c.frame_start_toggle, f.params, f.state.calibration,
                                         f.lut, MirrorBiasPair{});
  const ProcessedPeak& up = c.peaks[ch];
  const ProcessedPeak& down = c.peaks[8 + ch];
  auto fin = [&](uint8_t kind, uint8_t st, float pa, float na, float pb, float nb, float r,
                 float v) {
    return finalize_point(ch, c.azimuth_index, c.elevation_base, geometry, kind, st, f.params, pa,
                          na, pb, nb, r, v, f.state.calibration);
  };
  // Counts the neighbours whose peak on the same side and channel lies within the threshold taken
  // at the centre's frequency. An invalid centre peak has support 0, which steers the anchor to
  // the other side.
  auto support = [&](size_t side) {
    const ProcessedPeak& p = c.peaks[side + ch];
    if (!valid(p)) return size_t{0};
    size_t n = 0;
    for (auto* b : nbs) {
      const ProcessedPeak& q = b->peaks[side + ch];
      n += valid(q) &&
           std::abs(q.beat_frequency_hz - p.beat_frequency_hz) <= thr.at(p.beat_frequency_hz);
    }
    return n;
  };
  // One pairing attempt. The anchor is the centre's peak on the chosen side; the partners are
  // peaks of the other side. Status 21 means the anchor is invalid or lacks support, 22 that no
  // candidate survived.
  auto attempt = [&](bool anchor_up, size_t sup) {
    size_t as = anchor_up ? 0 : 8, ps = anchor_up ? 8 : 0;
    const ProcessedPeak& A = c.peaks[as + ch];
    const ProcessedPeak& P = c.peaks[ps + ch];
    size_t m = config.beat_outlier_removal ? config.cluster_min_size : 0;
    auto none = [&](uint8_t st) {
      return fin(0, st, up.power, up.noise, down.power, down.noise, 0, 0);
    };
    if (!valid(A)) return none(21);
    float t = thr.at(A.beat_frequency_hz);
    if (sup < m) return none(21);
    // cand holds the partner peaks that may be chosen, with the centre's own first; pop holds the
    // neighbours' partner peaks used to judge them; surv is what remains of cand.
    std::vector<std::pair<float, const PeakPairBlock*>> cand, pop, surv;
    if (valid(P)) cand.push_back({P.beat_frequency_hz, &c});
    for (auto* b : nbs) {
      const ProcessedPeak& a = b->peaks[as + ch];
      const ProcessedPeak& q = b->peaks[ps + ch];
      if (valid(a) && std::abs(a.beat_frequency_hz - A.beat_frequency_hz) <= t && valid(q)) {
        cand.push_back({q.beat_frequency_hz, b});
      }
      // Any valid partner peak counts here, even from a neighbour whose anchor-side peak disagrees
      // or whose pair is inconsistent. Such a peak can support a candidate without being one.
      if (valid(q)) pop.push_back({q.beat_frequency_hz, b});
    }
    for (auto& cd : cand) {
      if (!consistent(*cd.second)) continue;
      if (config.beat_outlier_removal) {
        size_t k = 0;
        // A block may not vouch for itself, so it is excluded by address rather than by frequency.
        // The tolerance is still the one taken at the anchor, not at the candidate.
        for (auto& e : pop) k += e.second != cd.second && std::abs(e.first - cd.first) <= t;
        if (k < m) continue;
      }
      surv.push_back(cd);
    }
    if (surv.empty()) return none(22);
    // A stable sort by frequency (std::stable_sort would take its buffer from the nothrow
    // operator new, which this test's counting allocator does not replace).
    for (size_t i = 1; i < surv.size(); ++i) {
      // The strict comparison leaves equal frequencies in candidate order, centre first. That
      // order decides which block lends its velocity when several share the median frequency.
      for (size_t j = i; j > 0 && surv[j - 1].first > surv[j].first; --j) {
        std::swap(surv[j - 1], surv[j]);
      }
    }
    auto vel = [&](const PeakPairBlock* b) {
      return std::abs((b->peaks[ch].beat_frequency_hz + b->peaks[8 + ch].beat_frequency_hz) / 2 *
                      7.75e-7f);
    };
    auto med = surv[surv.size() / 2];
    // An even count has two middle survivors, and the one with the lower speed is taken. On equal
    // speeds the negated comparison picks the lower frequency.
    if (surv.size() % 2 == 0) {
      auto lo = surv[surv.size() / 2 - 1];
      if (!(vel(med.second) < vel(lo.second))) med = lo;
    }
    // When the centre's own partner lies within the threshold of the median, the literal pair is
    // kept with its measured values. The median then serves only as confirmation.
    if (valid(P) && std::abs(P.beat_frequency_hz - med.first) <= t) {
      float fu = up.beat_frequency_hz, fd = down.beat_frequency_hz;
      return fin(config.beat_outlier_removal ? 2 : 3, 1, up.power, up.noise, down.power, down.noise,
                 (fu - fd) * 4911.7993f / (2 * B) * 0.5f, (fu + fd) * 7.75e-7f * 0.5f);
    }
    const PeakPairBlock& mb = *med.second;
    float V =
        (mb.peaks[ch].beat_frequency_hz + mb.peaks[8 + ch].beat_frequency_hz) * 7.75e-7f * 0.5f;
    float fa = A.beat_frequency_hz;
    // 1290322.6 is the inverse of 7.75e-7, so V * 1290322.6 recovers the lender's mean beat in Hz.
    // Its distance from the anchor is the range part, with the sign turned for a down anchor so
    // that the range comes out positive on either side.
    float r = anchor_up ? (fa - V * 1290322.6f) * 4911.7993f / (2 * B)
                        : (V * 1290322.6f - fa) * 4911.7993f / (2 * B);
    // The partner was not used, so the anchor's power and noise stand in for both sides. The kind
    // is 4 above 5 MHz and 5 otherwise.
    return fin(std::abs(fa) > 5e6f ? 4 : 5, 1, A.power, A.noise, A.power, A.noise, r, V);
  };
  size_t nu = support(0), nd = support(8);
  // The strict comparison sends a tie to the down side.
  bool anchor_up = nd < nu;
  InternalPoint p = attempt(anchor_up, std::max(nu, nd));
  // The attempts themselves set only 1, 21 and 22, so the other statuses listed can only come from
  // finalize_point, for example when a range limit is broken. The second attempt's result is
  // returned as it is, even if it failed too.
  for (uint8_t retry : std::initializer_list<uint8_t>{12, 13, 17, 18, 21, 22}) {
    if (p.status == retry) return attempt(!anchor_up, std::min(nu, nd));
  }
  return p;
}

TEST(PeakCombiner, MatchesAPlainReferenceOnRandomNeighbourhoods) {
  // On every vector instruction set here: the eight channels are one vector or two.
  testing::for_each_vector_target([] {
    // The generator is seeded inside the callback, so each vector target runs through the same
    // sequence of draws.
    std::mt19937 rng(7);
    auto uniform = [&](float a, float b) {
      return std::uniform_real_distribution<float>(a, b)(rng);
    };
    Fixture f;
    // Beats of +30 and -30 MHz give 60e6 * 4911.8 / 4e9, about 74 m, so some pairs pass this limit
    // and exercise the retry.
    f.params.range_max = {true, 60.0f};
    size_t checked = 0;
    std::map<uint8_t, size_t> kinds_seen;
    for (int round = 0; round < 400; ++round) {
      config::PeakCombineConfig config =
          combine_config(rng() % 2 == 0, rng() % 4,
                         rng() % 3 == 0 ? std::optional<float>(uniform(2e4f, 4e5f)) : std::nullopt);
      PeakCombiner combiner(config, config::RdOutlierConfig{});
      // Two surfaces per channel; peaks near either, some invalid, some pairs inconsistent.
      std::map<int, PeakPairBlock> slots;
      // The spread runs from 1 kHz to 600 kHz, on both sides of the static thresholds of 20 to 400
      // kHz, so peaks of one surface agree in some rounds and scatter in others.
      const float spread = uniform(1e3f, 6e5f);
      std::array<float, 2> surface_up = {uniform(2e6f, 3e7f), uniform(2e6f, 3e7f)};
      std::array<float, 2> surface_down = {uniform(-3e7f, 1e6f), uniform(-3e7f, 1e6f)};
      for (int slot : {18, 17, 19, 2, 34, 1, 33, 3, 35, 16, 20, 0, 32, 4, 36}) {
        // The centre is never skipped, since combining and the reference both need it; the other
        // slots stay empty about one time in five.
        if (slot != 18 && rng() % 5 == 0) continue;
        PeakPairBlock b = pair_block(0, 0);
        // Makes about a tenth of the pairs inconsistent, as the up ramp is 100 and its partner
        // should be 101.
        if (rng() % 10 == 0) b.down->set_ramp_count(3);
        for (size_t ch = 0; ch < 8; ++ch) {
          b.peaks[ch] = {surface_up[rng() % 2] + uniform(-spread, spread), uniform(1e3f, 1e4f),
                         1.0f, rng() % 8 == 0 ? status::kLowSnr : status::kValid};
          b.peaks[8 + ch] = {surface_down[rng() % 2] + uniform(-spread, spread),
                             uniform(1e3f, 1e4f), 1.0f,
                             rng() % 8 == 0 ? status::kLowSnr : status::kValid};
        }
        slots[slot] = b;
      }
      Window w = place(slots);
      PointsBlock got = combiner.combine_center(w, f.inputs());
      for (uint8_t ch = 0; ch < 8; ++ch) {
        InternalPoint want = reference_channel(config, w, f, ch);
        const InternalPoint& p = got.points[ch];
        ASSERT_EQ(p.status, want.status) << round << " " << int{ch};
        ASSERT_EQ(p.pairing_kind, want.pairing_kind) << round << " " << int{ch};
        ASSERT_EQ(p.range_m, want.range_m) << round << " " << int{ch};
        ASSERT_EQ(p.radial_velocity_mps, want.radial_velocity_mps) << round << " " << int{ch};
        // Valid points are counted by kind and failed ones by 100 plus the status, so status 21
        // becomes 121 and cannot collide with a kind.
        ++kinds_seen[p.status == status::kValid ? p.pairing_kind : 100 + p.status];
        ++checked;
      }
    }
    // 400 rounds of 8 channels.
    EXPECT_EQ(checked, 3200u);
    // The random neighbourhoods reach every outcome.
    for (uint8_t k : std::initializer_list<uint8_t>{2, 3, 4, 5, 121, 122})
      EXPECT_GT(kinds_seen[k], 10u) << int{k};
  });
}

}  // namespace
}  // namespace orvane::pipeline
