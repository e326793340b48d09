// The Halvex emulator, checked with the library's own protocol, sensor-state and point code:
// synthesised peaks turn back into the scene, the stream keeps the sensor's frame structure,
// commands are answered and applied, and every injected fault is accounted for.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/dsp/point_generation.h"
#include "protocol/crc.h"
#include "protocol/packet.h"
#include "protocol/registers.h"
#include "sensor/sensor_state.h"
#include "sim/firmware.h"
#include "sim/halvex_sim.h"
#include "sim/pointstream_sim.h"
#include "sim/report.h"
#include "sim/sensor_model.h"
#include "sim_test_util.h"
#include "support/socket_options.h"

namespace orvane::sim {
namespace {

using protocol::HalvexUdpPacket;
using protocol::HeartbeatMessage;
using protocol::PeaksMessage;
using protocol::SdlCommand;
using protocol::SdlState;
using testing::Capture;

constexpr int64_t kEpochNs = 1'700'000'000'000'000'000;  // wall clock at emulated time 0

// Every stream datagram of the frames the model produces up to `until_ns`, parsed.
std::vector<HalvexUdpPacket> run_model(SensorModel& model, int64_t until_ns) {
  std::vector<OutDatagram> out;
  std::vector<HalvexUdpPacket> packets;
  // Events at exactly until_ns are still produced. Frame f starts at f times the period, so
  // callers that want n whole frames pass n * period_ns - 1 to keep the next frame's heartbeat
  // out. Each call to generate is limited to 4096 datagrams, which is why one frame may take
  // several rounds.
  while (model.next_event_ns() <= until_ns) {
    out.clear();
    model.generate(until_ns, 4096, out);
    for (const auto& d : out) {
      auto p = HalvexUdpPacket::parse(d.data());
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a packet that parsed. A packet that fails is reported and left out, and the size
      // checks in the callers then fail as well.
      EXPECT_TRUE(p.has_value()) << p.error().message();
      if (p) packets.push_back(std::move(*p));
    }
  }
  return packets;
}

HalvexSimConfig base_config() {
  HalvexSimConfig c;
  // Port 0 lets the system pick a free port, so several emulators can run side by side. Tests that
  // talk to the control channel ask the running emulator for the port it got.
  c.control_addr = "127.0.0.1:0";
  // Starting in PointCloud makes frames with peaks flow at once, without a command first. Tests
  // that need heartbeats alone, or state transitions, override this.
  c.initial_state = SdlState::PointCloud;
  return c;
}

// ---- Physics: the host's arithmetic recovers the scene ----------------------------------------

struct PhysicsCase {
  const char* name;
  const char* scene;
  float fps, hfov, bandwidth_ghz;
  SimCalibration calibration;
};

// Non-zero offsets, two eccentricity terms, datum shifts of mixed sign and both mirror terms. The
// emulator applies them and sends them in its heartbeat, so the host can recover the scene only if
// both sides agree on units and signs.
SimCalibration odd_calibration() {
  SimCalibration c;
  c.encoder_azimuth_offset = 150;
  c.encoder_eccentricity_coeffs = {0.01f, 0.002f, 0, 0, 0, 0};
  c.datum_delta_mm = {25, -3, 4};
  c.doppler_calibration_mirror_bias = 40;
  c.doppler_calibration_mirror_offset = -300;
  return c;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// struct. Without it a failing case would be printed as raw bytes instead of by its name.
void PrintTo(const PhysicsCase& c, std::ostream* os) { *os << c.name; }

class SimPhysics : public ::testing::TestWithParam<PhysicsCase> {};

// Runs one frame through the emulator, then treats its datagrams as a host would: decode the
// heartbeat, build the correction table, and turn ramp pairs into points. Each point is compared
// with the truth record the emulator made for the same slot, so the two sets of formulas check
// each other.
TEST_P(SimPhysics, HostPointArithmeticRecoversTheScene) {
  const PhysicsCase& pc = GetParam();
  HalvexSimConfig config = base_config();
  config.fps = pc.fps;
  config.hfov_deg = pc.hfov;
  config.ramp_bandwidth_ghz = pc.bandwidth_ghz;
  config.calibration = pc.calibration;
  config.scene = *Scene::parse(pc.scene);
  SensorModel model(config, kEpochNs);
  std::vector<FrameTruth> truths;
  // The sink has to be installed before run_model, since that call generates the frame. It stores
  // into a local vector by reference, so the vector must stay alive for as long as the model
  // generates frames.
  model.set_truth_sink([&](const FrameTruth& f) { truths.push_back(f); });
  const SweepTiming timing = model.timing();
  auto packets = run_model(model, timing.period_ns - 1);  // one whole frame
  ASSERT_EQ(truths.size(), 1u);
  const FrameTruth& truth = truths[0];

  // The host's view of the sensor, from the frame's heartbeat, with default DSP settings and
  // the mirror-motion correction on.
  const auto& hb = std::get<HeartbeatMessage>(packets.at(0).payload);
  const auto state = sensor::SensorState::from_raw(sensor::SensorStateRawV1::from_heartbeat(hb, 0));
  auto params = pipeline::resolve_dsp_params(config::DspConfig{}, config::BoundsConfig{});
  ASSERT_TRUE(params.has_value());
  // A factor of 1 applies the mirror correction in full. With a smaller default the velocity limit
  // at the end of this test would no longer describe the correction itself, so the premise is
  // asserted here.
  ASSERT_EQ(params->vel_corr_factor, 1.0f);
  const auto lut = pipeline::MirrorVelocityLut::build(state);
  ASSERT_FALSE(lut.is_zero());
  const pipeline::PointContext ctx{*params,
                                   state.calibration,
                                   lut,
                                   pipeline::MirrorBiasPair::from_calibration(state.calibration),
                                   pipeline::effective_bandwidth_hz(*params, state),
                                   state.peaks_per_frame};
  ASSERT_EQ(truth.frame_counter, hb.total_frame_count());
  // One column holds 32 ramps, an up and a down ramp for each of 16 switch settings, and a partial
  // column is rounded up. At 10 fps, 5792 ramps make exactly 181 columns.
  EXPECT_EQ(truth.columns, (state.peaks_per_frame + 31) / 32);

  // Ramp 0 has no datagram of its own: it travels inside the heartbeat, which is packet 0. The
  // list therefore starts with the embedded block, and the loop takes the remaining packets from
  // index 1.
  std::vector<PeaksMessage> ramps{hb.embedded_peaks()};
  for (size_t i = 1; i < packets.size(); ++i)
    ramps.push_back(std::get<PeaksMessage>(packets[i].payload));
  ASSERT_EQ(ramps.size(), state.peaks_per_frame);

  // Every point against the emulator's own truth of its slot: the host's formulas must turn
  // the independently synthesised peaks back into the scene's ranges and velocities.
  size_t returns = 0, valid = 0, corrected = 0;
  double worst_range = 0, worst_velocity = 0, worst_azimuth = 0;
  // Ramps come in pairs, even index up and odd index down, and one pair gives one point per
  // channel. Stepping by two with r + 1 in range keeps the two halves of a pair together.
  for (size_t r = 0; r + 1 < ramps.size(); r += 2) {
    const PeaksMessage& up = ramps[r];
    const PeaksMessage& down = ramps[r + 1];
    const auto offset = static_cast<int64_t>(r) * kRampNs;
    EXPECT_EQ(up.mirror_encoder_count_latched(),
              timing.encoder_at(offset, up.frame_start_toggle()));
    // Counts the pairs where the mirror moves fast enough to matter. Without this count the
    // velocity check could pass on a sweep in which the correction was zero throughout.
    if (std::abs(model.synthesizer().mirror_velocity(
            up.mirror_encoder_count_latched(),
            timing.encoder_rate_at(offset, up.frame_start_toggle()))) > 1e-3) {
      ++corrected;
    }
    auto points = pipeline::process_peak_pair(up, down, ctx);
    // The column depends on the sweep's toggle as well as on the ramp number, because consecutive
    // frames sweep in opposite directions. Leaving the toggle out would compare points with the
    // truth of other slots.
    const uint32_t column =
        FrameTruth::column_of(static_cast<uint32_t>(r), truth.peaks_per_frame, truth.toggle);
    for (size_t ch = 0; ch < kChannels; ++ch) {
      const auto& p = points[ch];
      const SlotTruth& t = truth.slots[FrameTruth::slot_index(column, up.switch_setting(), ch)];
      // A slot in which the scene returned nothing, or nothing detectable, must not come out as a
      // valid point. Such slots are left out of the return count, so they do not weaken the share
      // of valid points.
      if (t.label == TruthLabel::None || (t.flags & truth_flags::kUndetectable)) {
        EXPECT_NE(p.status, pipeline::status::kValid) << "a point where the scene has none";
        continue;
      }
      ++returns;
      // Azimuth comes from the mirror, so it is checked even for a return whose status is not
      // valid. Range and velocity are compared for valid points only.
      worst_azimuth = std::max(worst_azimuth, std::abs(double{p.azimuth_rad} - t.azimuth_rad));
      if (p.status != pipeline::status::kValid) continue;
      ++valid;
      worst_range = std::max(worst_range, std::abs(double{p.range_m} - t.range_m));
      worst_velocity =
          std::max(worst_velocity, std::abs(double{p.radial_velocity_mps} - t.radial_velocity_mps));
    }
  }
  // Eight channels for each ramp pair is the largest possible count; 5792 ramps give 2896 pairs
  // and 23,168 slots, of which 80 percent must hold a return. This keeps the error limits below
  // from passing on a nearly empty frame.
  EXPECT_GT(returns, 0.8 * 8 * static_cast<double>(ramps.size()) / 2);
  // Integer arithmetic rounds the 99 percent limit down, so 23,168 returns need at least 22,936
  // valid points.
  EXPECT_GE(valid, returns * 99 / 100) << valid << " of " << returns << " returns valid";
  // The emulator's spectral line is a Hann window's, which the host's Gaussian interpolation
  // fits to within a few hundredths of a bin: well under a millimetre at these bandwidths.
  EXPECT_LT(worst_range, 0.002) << "metres";
  EXPECT_LT(worst_velocity, 0.002) << "metres per second";
  EXPECT_LT(worst_azimuth, 1e-5) << "radians";
  // The counter goes up once per pair, and there are half as many pairs as ramps. More than a
  // quarter of the ramp count therefore means more than half of the pairs.
  EXPECT_GT(corrected, ramps.size() / 4) << "the mirror correction was exercised";
}

// The cases vary rate, field of view, bandwidth and calibration together. The name generator uses
// the case names, which must be unique and hold only letters, digits and underscores, as
// GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Scenes, SimPhysics,
    ::testing::Values(PhysicsCase{"room_10fps", "room", 10, 45, 6, SimCalibration{}},
                      PhysicsCase{"wall_20fps_calibrated", "wall:12.5", 20, 100, 6,
                                  odd_calibration()},
                      PhysicsCase{"room_wide_4ghz", "room", 5, 120, 4, odd_calibration()}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SimPhysics, MovingBoxShowsItsRadialVelocity) {
  // Straight ahead the moving box is the nearest surface; its return carries v · direction.
  const Scene room = Scene::room();
  // Looking along +x, the radial velocity is simply the x component of the box's velocity. The
  // expected range is half a metre short of the box's centre, since the ray meets its near face.
  for (double t : {0.5, 4.2}) {
    auto hit = room.trace(direction_of(0.0, 0.0), t);
    ASSERT_TRUE(hit.has_value());
    EXPECT_NEAR(hit->radial_velocity_mps, room.moving_velocity(t).x, 1e-9);
    EXPECT_NEAR(std::abs(hit->radial_velocity_mps), 2.0, 1e-9);
    EXPECT_NEAR(hit->range_m, room.moving_center(t)->x - 0.5, 1e-9);
  }
  auto wall = Scene::wall(7.0).trace(direction_of(0.3, -0.1), 0);
  ASSERT_TRUE(wall.has_value());
  // The wall is the plane x = 7, and the ray's x component is cos(azimuth) * cos(elevation). At
  // 0.3 and -0.1 rad that is about 0.951, so the range is about 7.364 m.
  EXPECT_NEAR(wall->range_m, 7.0 / (std::cos(0.3) * std::cos(-0.1)), 1e-9);
  EXPECT_FALSE(Scene::parse("wall:-1").has_value());
  EXPECT_FALSE(Scene::parse("garden").has_value());
}

TEST(SimPhysics, OneFaceAcrossTheFootprintIsOneReturnOnBothRamps) {
  // Channel 5 at switch setting 4 looks 4.84° down the street: it meets the road about 21 m
  // ahead at a grazing angle, where the footprint's corners lie some 20 cm nearer and farther
  // along the same face. That is one broadened line that both ramps report, at the truth's
  // range, not a depth edge whose sides the ramps may report apart (which ruins the pair).
  HalvexSimConfig config = base_config();
  config.scene = Scene::street();
  config.scene.set_effects(*Effects::parse("none,mixed,noise", {}));
  SensorModel model(config, kEpochNs);
  const PeakSynthesizer& synth = model.synthesizer();
  // Switch setting 4, encoder count 0 and a mirror at rest. The elevation assertion that follows
  // pins the premise of the test: if the beam table changes, it fails there with a clear cause,
  // instead of in the range check.
  const auto g = synth.geometry(4, 0, 0.0);
  ASSERT_NEAR(synth.elevation_of(PeakSynthesizer::beam_of(g.elevation_base, 5)), -4.84 * M_PI / 180,
              1e-3);
  // A fixed seed makes the 200 draws repeatable, so a failure that names a draw can be reproduced.
  // The generator lives outside the loop; creating it inside would repeat the first draw 200
  // times.
  Rng rng(7);
  for (int i = 0; i < 200; ++i) {
    SlotTruth t;
    protocol::PeakRecord up, down;
    synth.channel(config.scene, g, 5, 0.0, SensorPose{}, rng, up, down, &t);
    ASSERT_EQ(t.label, TruthLabel::Surface);
    ASSERT_NEAR(t.range_m, 21.3, 0.2);
    EXPECT_EQ(t.flags & (truth_flags::kEdge | truth_flags::kMixed), 0) << "draw " << i;
    // The expected lines are worked out from the truth's range and its velocity plus the
    // geometry's correction term, the velocity the ramps see. Element 0 belongs to the up ramp and
    // element 1 to the down ramp, and each peak must lie within 1.5 bins of its own line.
    const auto f = synth.beat_frequencies(t.range_m, t.radial_velocity_mps + g.correction);
    ASSERT_TRUE(f.has_value());
    EXPECT_NEAR(up.frequency_bin, PeakSynthesizer::bin_of((*f)[0]), 1.5) << "draw " << i;
    EXPECT_NEAR(down.frequency_bin, PeakSynthesizer::bin_of((*f)[1]), 1.5) << "draw " << i;
  }
}

// ---- Frame structure ---------------------------------------------------------------------------

struct CadenceCase {
  const char* name;
  float fps, hfov;
  uint32_t peaks_per_frame;
};

void PrintTo(const CadenceCase& c, std::ostream* os) { *os << c.name; }

class SimStream : public ::testing::TestWithParam<CadenceCase> {};

// Walks three frames ramp by ramp and checks numbering, timing, switch setting and encoder against
// values worked out from the indices alone. Three frames are enough to see the sweep direction
// change and change back.
TEST_P(SimStream, FramesFollowTheSensorsRampSequence) {
  const CadenceCase& cc = GetParam();
  HalvexSimConfig config = base_config();
  config.fps = cc.fps;
  config.hfov_deg = cc.hfov;
  SensorModel model(config, kEpochNs);
  const SweepTiming timing = model.timing();
  const uint32_t p = cc.peaks_per_frame;
  ASSERT_EQ(timing.peaks_per_frame, p);
  const int frames = 3;
  auto packets = run_model(model, frames * timing.period_ns - 1);
  // A frame takes as many datagrams as it has ramps, because the heartbeat replaces the datagram
  // of ramp 0. Packet f * p is therefore the heartbeat of frame f, and the indexing below depends
  // on that.
  ASSERT_EQ(packets.size(), frames * p);

  // Heartbeats and peaks are numbered separately, and both counters run on across frames. Ramp 0
  // does not use up a peaks number, so each frame advances that counter by p - 1.
  uint16_t peaks_seq = 0, hb_seq = 0;
  for (int f = 0; f < frames; ++f) {
    const auto& hb = std::get<HeartbeatMessage>(packets[f * p].payload);
    EXPECT_EQ(packets[f * p].header.sequence_id, hb_seq++);
    EXPECT_EQ(hb.total_frame_count(), static_cast<uint64_t>(f));
    EXPECT_EQ(hb.total_ramp_count(), static_cast<uint64_t>(f) * p);
    auto state = sensor::SensorState::from_raw(sensor::SensorStateRawV1::from_heartbeat(hb, f));
    EXPECT_EQ(state.peaks_per_frame, p);
    EXPECT_EQ(state.sdl.state, SdlState::PointCloud);
    const PeaksMessage ramp0 = hb.embedded_peaks();
    const int64_t frame_ts = static_cast<int64_t>(ramp0.timestamp().seconds()) * 1'000'000'000 +
                             ramp0.timestamp().nanoseconds();
    EXPECT_EQ(frame_ts, kEpochNs + f * timing.period_ns);
    const uint8_t toggle = static_cast<uint8_t>(f % 2);  // CW, CCW, CW, …
    int prev_encoder = ramp0.mirror_encoder_count_latched();
    for (uint32_t r = 0; r < p; ++r) {
      const PeaksMessage block =
          r == 0 ? ramp0 : std::get<PeaksMessage>(packets[f * p + r].payload);
      if (r > 0) {
        EXPECT_EQ(packets[f * p + r].header.sequence_id, peaks_seq++);
      }
      SCOPED_TRACE(::testing::Message() << "frame " << f << " ramp " << r);
      ASSERT_EQ(block.ramp_count(), r);
      ASSERT_EQ(block.laser_waveform_segment(), r % 2);
      // The switch setting moves on after each pair and wraps after 16 of them. Ramp 34 belongs to
      // pair 17 and so has setting 1 again.
      ASSERT_EQ(block.switch_setting(), (r / 2) % 16);
      ASSERT_EQ(block.frame_start_toggle(), toggle);
      const int64_t ts = static_cast<int64_t>(block.timestamp().seconds()) * 1'000'000'000 +
                         block.timestamp().nanoseconds();
      ASSERT_EQ(ts - frame_ts, static_cast<int64_t>(r) * kRampNs);
      const int encoder = block.mirror_encoder_count_latched();
      // The odd ramp must carry the same encoder count as its even partner, so that a point built
      // from both has one direction. Movement is only looked for between pairs.
      if (r % 2 == 1) {
        ASSERT_EQ(encoder, prev_encoder) << "both ramps of a pair latch one count";
      } else if (timing.linescan) {
        ASSERT_EQ(encoder, 0);
      } else if (r > 0) {
        // Toggle 0 sweeps towards lower counts and toggle 1 towards higher ones. Equal counts are
        // allowed, because the mirror may move less than one encoder step between two pairs.
        ASSERT_TRUE(toggle == 0 ? encoder <= prev_encoder : encoder >= prev_encoder);
      }
      prev_encoder = encoder;
    }
    if (!timing.linescan) {
      // The sweep covers the commanded field of view (beyond it only in the turnaround).
      const int first = ramp0.mirror_encoder_count_latched();
      // Compares the first and last counts of the frame. Twice half_steps is the commanded width
      // in encoder counts, and the real sweep has to be wider. In linescan the mirror stands
      // still, so this check is skipped.
      EXPECT_GT(std::abs(first - prev_encoder), 2 * timing.half_steps);
    }
  }
  // The turnaround: no ramps between a frame's last ramp and the next heartbeat.
  EXPECT_GT(timing.period_ns, static_cast<int64_t>(p) * kRampNs);
}

// The peak counts are the ones the host's decoder derives from the same rates, so the emulator and
// the decoder are held to one table. The linescan case needs 900 fps together with a field of view
// of 0.
INSTANTIATE_TEST_SUITE_P(Rates, SimStream,
                         ::testing::Values(CadenceCase{"fps10", 10, 45, 5792},
                                           CadenceCase{"fps20", 20, 100, 2720},
                                           CadenceCase{"linescan", 900, 0, 64}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Ramp pairs repeat every second frame and the model reuses them; every block must still be
// what a fresh synthesis at its own time gives (noise draws in the same order), and the moving
// box must move.
TEST(SimStream, RepeatedFramesMatchAFreshSynthesis) {
  // Without noise, the repeated pairs can be compared between frames. With noise, the random draws
  // must also happen in the same order as in a model that synthesised each pair afresh.
  for (double noise : {0.0, 0.05}) {
    SCOPED_TRACE(::testing::Message() << "noise peak probability " << noise);
    HalvexSimConfig config = base_config();
    config.fps = 20;
    config.hfov_deg = 100;
    config.synth.noise_peak_probability = noise;
    SensorModel model(config, kEpochNs);
    const SweepTiming timing = model.timing();
    const uint32_t p = timing.peaks_per_frame;
    const int frames = 6;
    auto packets = run_model(model, frames * timing.period_ns - 1);
    ASSERT_EQ(packets.size(), frames * p);

    // Starts from the model's own seed and is passed to each pair in ramp order. One draw too many
    // or too few would shift the later noise, so the loop must not skip pairs or visit them out of
    // order.
    Rng rng(config.seed);
    // Declared outside the loops because one synthesis fills both ramps: the even ramp computes
    // the pair, and the odd ramp that follows reads the down half.
    std::array<protocol::PeakRecord, kChannels> up{}, down{};
    std::map<std::pair<int, uint32_t>, std::array<protocol::PeakRecord, kChannels>> first_seen;
    size_t repeated = 0, moved = 0;
    for (int f = 0; f < frames; ++f) {
      for (uint32_t r = 0; r < p; ++r) {
        const auto& packet = packets[f * p + r];
        const PeaksMessage block = r == 0
                                       ? std::get<HeartbeatMessage>(packet.payload).embedded_peaks()
                                       : std::get<PeaksMessage>(packet.payload);
        if (r % 2 == 0) {
          // The synthesis time is emulated time from zero, without the wall-clock epoch: frame
          // start plus ramp offset. The pose receives the same two parts separately.
          const double t_s = static_cast<double>(f * timing.period_ns + r * kRampNs) * 1e-9;
          const int64_t offset = static_cast<int64_t>(r) * kRampNs;
          model.synthesizer().pair(config.scene, block.switch_setting(),
                                   block.mirror_encoder_count_latched(),
                                   timing.encoder_rate_at(offset, block.frame_start_toggle()), t_s,
                                   SensorPose{static_cast<double>(f * timing.period_ns) * 1e-9,
                                              static_cast<double>(offset) * 1e-9},
                                   rng, up, down);
        }
        const auto& expected = r % 2 == 0 ? up : down;
        for (size_t ch = 0; ch < kChannels; ++ch) {
          ASSERT_EQ(block.peak(ch), expected[ch])
              << "frame " << f << " ramp " << r << " channel " << ch;
        }
        if (r % 2 == 1) continue;
        // The key pairs sweep direction with ramp number, since only frames of the same direction
        // point at the same places. try_emplace keeps the first sighting, so with six frames each
        // direction is compared twice with its first frame.
        auto [it, fresh] = first_seen.try_emplace({f % 2, r}, up);
        for (size_t ch = 0; !fresh && ch < kChannels; ++ch) {
          // A centre power of zero marks a channel without a peak. Those are skipped, because
          // empty records are trivially equal and would inflate the count of repeats.
          if (up[ch].center_bin_power != 0) (up[ch] == it->second[ch] ? repeated : moved)++;
        }
      }
    }
    // Only the noiseless run can say what moved: with noise, two passes over a static wall may
    // differ through the random draws alone.
    if (noise == 0) {
      EXPECT_GT(repeated, 10 * moved);  // most of the room is static …
      EXPECT_GT(moved, 20u);            // … but the box moves between the passes
    }
  }
}

TEST(SimStream, HeartbeatsContinueOutsidePointCloud) {
  HalvexSimConfig config = base_config();
  config.initial_state = SdlState::Idle;
  config.identity.serial_number = 7;
  SensorModel model(config, kEpochNs);
  auto packets = run_model(model, 5 * model.timing().period_ns - 1);
  // Five periods give just five datagrams, so heartbeats keep the frame rate while no peaks are
  // sent. Their frame counts run on from zero, and the block embedded in each one carries no peak
  // on channel 0.
  ASSERT_EQ(packets.size(), 5u);
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& hb = std::get<HeartbeatMessage>(packets[i].payload);
    EXPECT_EQ(hb.total_frame_count(), i);
    EXPECT_EQ(hb.embedded_peaks().peak(0).center_bin_power, 0u);
    auto state = sensor::SensorState::from_raw(sensor::SensorStateRawV1::from_heartbeat(hb, i));
    EXPECT_EQ(state.sdl.state, SdlState::Idle);
    EXPECT_EQ(state.device.device_id_string(), "HVX-30-007");
    EXPECT_EQ(state.device.fpga_version_string(), "v1.3.3");
    EXPECT_NEAR(state.health.fpga_temp_c, 55.0f, 0.01f);
    EXPECT_EQ(state.calibration.chirp_bandwidth_hz, 6e9f);
  }
}

// ---- Loopback stream
// -----------------------------------------------------------------------------

TEST(SimLoopback, EveryDatagramParsesAndSequencesAreContiguous) {
  for (float fps : {10.0f, 20.0f}) {
    SCOPED_TRACE(fps);
    Capture capture;
    HalvexSimConfig config = base_config();
    config.fps = fps;
    config.hfov_deg = 45;
    config.stream_to = "127.0.0.1:" + std::to_string(capture.port());
    config.rate = 0.25;  // slow enough for the capture thread on a busy machine
    auto sim = HalvexSim::start(config);
    ASSERT_TRUE(sim.has_value()) << sim.error().chain();
    // Waits for frames on the emulator's side, with a generous real-time limit, and then stops it.
    // The report is taken after the stop, so its counters no longer change while they are compared
    // with the capture.
    ASSERT_TRUE((*sim)->wait_until([](const SimReport& r) { return r.frames >= 3; },
                                   std::chrono::seconds(20)));
    (*sim)->stop();
    const SimReport report = (*sim)->report();
    // The first argument is the rate byte in half frames, so 10 fps is passed as 20. The count is
    // needed below to check that each complete frame brought p - 1 peak datagrams.
    const uint32_t p = (*sim)->heartbeat_now().total_frame_count() > 0
                           ? sensor::peaks_per_frame(static_cast<uint8_t>(fps * 2), fps, 45)
                           : 0;
    // Sent datagrams may still be on their way to the capture thread after the emulator has
    // stopped, so the expected number is awaited before the exact comparison.
    ASSERT_TRUE(
        capture.wait_for(report.peaks.sent + report.heartbeats.sent, std::chrono::seconds(5)));
    auto datagrams = capture.datagrams();
    ASSERT_EQ(datagrams.size(), report.peaks.sent + report.heartbeats.sent);
    EXPECT_EQ(report.peaks.sent, report.peaks.generated);
    std::map<uint8_t, int> last_seq;
    uint32_t ramps_since_heartbeat = 0, complete_frames = 0;
    for (const auto& d : datagrams) {
      auto packet = HalvexUdpPacket::parse(d);
      ASSERT_TRUE(packet.has_value()) << packet.error().message();
      // Starting each opcode at -1 makes its first expected sequence number 0. A new opcode
      // therefore needs no special case, and the cast to 16 bits handles the wrap after 65535.
      auto [it, fresh] = last_seq.try_emplace(packet->opcode, -1);
      EXPECT_EQ(packet->header.sequence_id, static_cast<uint16_t>(it->second + 1));
      it->second = packet->header.sequence_id;
      if (packet->opcode == 5) {
        // The first heartbeat has no ramps before it and is skipped. Ramps after the last
        // heartbeat are not judged, since stopping the emulator may cut that frame short.
        if (ramps_since_heartbeat > 0) {
          EXPECT_EQ(ramps_since_heartbeat, p - 1);  // ramp 0 travels in the heartbeat
          ++complete_frames;
        }
        ramps_since_heartbeat = 0;
      } else {
        ++ramps_since_heartbeat;
      }
    }
    EXPECT_GE(complete_frames, 2u);
  }
}

// ---- Control channel
// -----------------------------------------------------------------------------

// A host-side control socket for the tests: sends requests, waits for one response.
class ControlClient {
 public:
  explicit ControlClient(Endpoint sim) : sim_(sim) {
    // Bound to loopback on a port the system picks. The emulator answers to the sender's address,
    // so requests and responses use this one socket.
    socket_ = std::move(*UdpSocket::bind(Endpoint{0x7F000001, 0}));
  }
  // ASSERT_TRUE may only be used in a function that returns void, and on failure it leaves just
  // this function. A caller goes on and notices the failure through the missing response.
  void send(const std::vector<uint8_t>& datagram) { ASSERT_TRUE(socket_.send_to(datagram, sim_)); }
  // A timeout, a socket error and a datagram that does not parse all give nullopt. That suits
  // tests which expect silence, but it does not say which of the three happened.
  std::optional<HalvexUdpPacket> receive(std::chrono::milliseconds timeout) {
    pollfd p{socket_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    ssize_t n = ::recv(socket_.fd(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    auto packet = HalvexUdpPacket::parse({buf.data(), static_cast<size_t>(n)});
    if (!packet) return std::nullopt;
    return *packet;
  }
  // An empty vector stands for no answer in time, so callers compare contents or size. When a
  // reply comes, its opcode and echoed sequence number are checked here, once for all the reads.
  std::vector<uint8_t> read(const protocol::RegisterDef& reg, uint16_t seq) {
    send(protocol::build_register_read(reg, seq));
    auto reply = receive(std::chrono::seconds(3));
    if (!reply) return {};
    EXPECT_EQ(reply->opcode, 3);
    EXPECT_EQ(reply->header.sequence_id, seq);
    return std::get<protocol::ResponseMessage>(reply->payload).bytes;
  }
  // Does not wait for anything, as a write gets no response. Tests follow a write with a read on
  // the same socket to see its effect.
  void write(const protocol::RegisterDef& reg, std::vector<uint8_t> value, uint16_t seq) {
    send(*protocol::build_register_write(reg, value, seq));
  }
  // Sends the nine command bytes as they are, with no validation on the way. That lets a test send
  // a command the sensor should refuse, and judge the refusal by the heartbeats.
  void send_sdl(const SdlCommand& c, uint16_t seq) {
    protocol::PacketHeader h{seq, 0, 8, 1, 0, 9};
    send(protocol::encode_datagram(6, h, c.bytes));
  }

 private:
  Endpoint sim_;
  UdpSocket socket_;
};

int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t fpga_ns(const std::vector<uint8_t>& bytes) {
  // Any size other than 12 bytes, such as the empty vector of an unanswered read, gives 0. The
  // difference from wall time is then decades, so the tolerance checks fail instead of passing by
  // accident.
  if (bytes.size() != 12) return 0;
  auto ts = protocol::Timestamp::read(bytes.data());
  return static_cast<int64_t>(ts.seconds()) * 1'000'000'000 + ts.nanoseconds();
}

std::vector<uint8_t> le96(int64_t v) {
  // Sign-extends a 64-bit value to 96 bits: the four high bytes stay 0xFF for a negative number
  // and 0x00 otherwise. The loop then fills the low eight bytes, least significant first, shifting
  // an unsigned copy so that no sign bits are dragged in.
  std::vector<uint8_t> b(12, v < 0 ? 0xFF : 0x00);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return b;
}

TEST(SimControl, RegisterReadsAnswerWithTheRequestsSequenceAndTheFpgaClock) {
  HalvexSimConfig config = base_config();
  config.initial_state = SdlState::Idle;
  config.clock.initial_error_ns = 5'000'000'000;  // the FPGA clock starts 5 s ahead
  auto sim = HalvexSim::start(config);
  ASSERT_TRUE(sim.has_value()) << sim.error().chain();
  ControlClient host((*sim)->control_endpoint());
  namespace reg = protocol::registers;

  EXPECT_EQ(host.read(reg::kMajorFpga, 7), std::vector<uint8_t>{1});
  // The read's round trip is part of the measured difference, and the half-second tolerance leaves
  // room for it. The large sequence number shows that the reply repeats the request's own number.
  const int64_t skew = fpga_ns(host.read(reg::kInternalSysTime, 4242)) - wall_ns();
  EXPECT_NEAR(static_cast<double>(skew), 5e9, 0.5e9);

  // Seeding the clock and then writing an offset moves what the FPGA reports.
  std::vector<uint8_t> target(12);
  protocol::Timestamp::from_systemtime(std::chrono::system_clock::now() + std::chrono::seconds(100))
      .write(target.data());
  // Setting the time replaces the initial 5 s error instead of adding to it: the next reading is
  // 100 s ahead, not 105 s.
  host.write(reg::kSetSysTime, target, 8);
  EXPECT_NEAR(static_cast<double>(fpga_ns(host.read(reg::kInternalSysTime, 9)) - wall_ns()), 100e9,
              0.5e9);
  // The offset is signed and is added to the seeded clock, so 100 s ahead minus 100 s brings it
  // back to wall time. Sequence number 65535 also exercises the top of the 16-bit range.
  host.write(reg::kTimeOffset, le96(-100'000'000'000), 10);
  EXPECT_NEAR(static_cast<double>(fpga_ns(host.read(reg::kInternalSysTime, 65535)) - wall_ns()),
              0.0, 0.5e9);

  // Mask RAMs are write-only: a read of one is never answered.
  host.send(protocol::build_ram_read(protocol::rams::kWhiteningFilterWeights[0], 0, 16, 11));
  EXPECT_FALSE(host.receive(std::chrono::milliseconds(200)).has_value());
  const SimReport r = (*sim)->report();
  // The four reads are the version and the three clock readings. The RAM read is counted as
  // unanswered and not as a register read, so reads and responses still agree.
  EXPECT_EQ(r.control.register_reads, 4u);
  EXPECT_EQ(r.control.responses_sent, 4u);
  EXPECT_EQ(r.control.register_writes, 2u);
  EXPECT_EQ(r.control.unanswered_reads, 1u);
}

TEST(SimControl, IdleThenPointCloudIsConfirmedByHeartbeatsAndStartsTheStream) {
  Capture capture;
  HalvexSimConfig config = base_config();
  config.initial_state = SdlState::Standby;
  config.stream_port = capture.port();  // reply-to-sender: the stream comes back to 127.0.0.1
  config.rate = 2;
  auto sim = HalvexSim::start(config);
  ASSERT_TRUE(sim.has_value()) << sim.error().chain();
  ControlClient host((*sim)->control_endpoint());

  // Waits for a heartbeat arriving after `from` whose readback has this status and state.
  auto heartbeat_with = [&](size_t from, uint8_t status, SdlState state) -> std::optional<size_t> {
    // The deadline is in real time, while the emulator here runs at twice real speed. Each round
    // parses the capture again from the given index, and the index returned is where the next
    // search starts, so an older heartbeat cannot confirm a newer command.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto all = capture.datagrams();
      for (size_t i = from; i < all.size(); ++i) {
        auto p = HalvexUdpPacket::parse(all[i]);
        if (!p || p->opcode != 5) continue;
        auto sdl = std::get<HeartbeatMessage>(p->payload).sdl_readback();
        if (sdl.msg_status() == status && sdl.state() == state) return i;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  };

  SdlCommand pointcloud;
  ASSERT_TRUE(
      pointcloud.configure(SdlState::PointCloud, protocol::SdlRampLength::V16_384us, 20, 90, 0, 6));
  // Copied from the PointCloud command, so the two differ only in the requested state. Rate and
  // field of view are then already set when the stream is asked for.
  SdlCommand idle = pointcloud;
  ASSERT_TRUE(idle.set_req_state(SdlState::Idle));

  // From Standby, PointCloud is refused as an invalid transition.
  host.send_sdl(pointcloud, 0);
  // Status 6 with the state still Standby shows both halves of a refusal: it is reported, and
  // nothing changes.
  auto refused = heartbeat_with(0, 6, SdlState::Standby);
  ASSERT_TRUE(refused.has_value());

  host.send_sdl(idle, 1);
  auto idle_at = heartbeat_with(*refused, 3, SdlState::Idle);
  ASSERT_TRUE(idle_at.has_value());
  host.send_sdl(pointcloud, 2);
  auto streaming_at = heartbeat_with(*idle_at, 3, SdlState::PointCloud);
  ASSERT_TRUE(streaming_at.has_value());
  auto all = capture.datagrams();
  auto confirm = HalvexUdpPacket::parse(all[*streaming_at]);
  // Eight of the nine bytes must come back as they were sent. The ninth is the status, which the
  // sensor overwrites with its own.
  const SdlCommand readback = std::get<HeartbeatMessage>(confirm->payload).sdl_readback();
  EXPECT_TRUE(
      std::equal(readback.bytes.begin(), readback.bytes.begin() + 8, pointcloud.bytes.begin()));

  // Peaks follow, at the new frame rate's ramps per frame.
  ASSERT_TRUE(capture.wait_for(*streaming_at + 3000, std::chrono::seconds(10)));
  all = capture.datagrams();
  // The datagram right after the confirming heartbeat has to be ramp 1, since ramp 0 was inside
  // that heartbeat. This shows that the stream starts with the frame that announces it, not one
  // frame later.
  auto ramp = HalvexUdpPacket::parse(all[*streaming_at + 1]);
  ASSERT_TRUE(ramp.has_value());
  EXPECT_EQ(ramp->opcode, 4);
  EXPECT_EQ(std::get<PeaksMessage>(ramp->payload).ramp_count(), 1);
  const SimReport r = (*sim)->report();
  EXPECT_EQ(r.control.sdl_commands, 3u);
  EXPECT_EQ(r.control.sdl_rejected, 1u);
  EXPECT_EQ(r.control.sdl_applied, 2u);
}

TEST(SimControl, MulticastPushDestinationStreamsToTheGroupOnLoopback) {
  // Some environments have no way to choose the multicast interface. The emulator could not stream
  // to a group there, so the test is skipped instead of failing.
  if (!orvane::testing::multicast_interface_settable()) {
    GTEST_SKIP() << orvane::testing::kNoMulticastInterface;
  }
  constexpr uint32_t kGroup = 0xEFFF5BCA;  // 239.255.91.202
  Capture capture(kGroup);
  HalvexSimConfig config = base_config();
  config.initial_state = SdlState::Idle;
  config.stream_port = capture.port();
  config.rate = 4;
  auto sim = HalvexSim::start(config);
  ASSERT_TRUE(sim.has_value());
  ControlClient host((*sim)->control_endpoint());
  // The register takes the address least significant byte first: 0xEFFF5BCA is written as CA 5B FF
  // EF.
  host.write(protocol::registers::kPushDestIp, {0xCA, 0x5B, 0xFF, 0xEF}, 1);
  ASSERT_TRUE(capture.wait_for(2, std::chrono::seconds(10)));
  auto first = HalvexUdpPacket::parse(capture.datagrams().front());
  ASSERT_TRUE(first.has_value());
  // The emulator is Idle, so heartbeats are all it sends and the first datagram must be one.
  EXPECT_EQ(first->opcode, 5);
  EXPECT_EQ((*sim)->report().destination, "239.255.91.202:" + std::to_string(capture.port()));
}

// Until the interface is chosen a socket refuses multicast destinations: the kernel would send
// them out of the default route's interface, off this machine.
TEST(SimSocket, NoMulticastBeforeTheInterfaceIsChosen) {
  auto socket = UdpSocket::bind(Endpoint{0x7F000001, 0});
  ASSERT_TRUE(socket.has_value());
  const Endpoint group{0xEFFF5BCB, 5000};  // 239.255.91.203
  const std::vector<uint8_t> bytes = {1, 2, 3};
  const std::vector<std::span<const uint8_t>> batch = {bytes, bytes};
  // Cleared first, so that the value checked below was set by this send and not by an earlier
  // call.
  errno = 0;
  EXPECT_FALSE(socket->send_to(bytes, group));
  EXPECT_EQ(errno, ENOPROTOOPT);
  EXPECT_EQ(socket->send_batch(batch, group), 0u);
  // The batch goes on after a refused datagram and reports each failure by its index in the batch,
  // so both 0 and 1 are listed while the sent count is 0.
  EXPECT_EQ(socket->last_failures(), (std::vector<size_t>{0, 1}));

  auto chosen = socket->set_multicast(0x7F000001, 1);
  // The result has two layers: an error if the call failed, and otherwise a flag telling whether
  // the interface could be chosen. Only a true flag lifts the refusal of multicast destinations.
  ASSERT_TRUE(chosen.has_value());
  if (!*chosen) return;  // no IP_MULTICAST_IF here (qemu-user 7.2): the refusal is what counts
  EXPECT_TRUE(socket->send_to(bytes, group));
  EXPECT_EQ(socket->send_batch(batch, group), 2u);
}

TEST(SimControl, LostAndLateResponsesAreCounted) {
  HalvexSimConfig config = base_config();
  config.control_faults.response_loss = 0.3;
  config.control_faults.late_response = 0.2;
  config.control_faults.late_by = std::chrono::milliseconds(80);
  SensorModel model(config, kEpochNs);
  uint64_t answered = 0, late = 0;
  // Drives the model directly, without sockets or threads, so each missing reply is an injected
  // loss and none can come from the network. Emulated time stays at 0 throughout.
  for (uint16_t seq = 0; seq < 500; ++seq) {
    auto reply = model.handle_control(
        protocol::build_register_read(protocol::registers::kMajorFpga, seq), 0x7F000001, 0);
    if (!reply) continue;
    ++answered;
    // A late reply is still handed back, marked with its delay in nanoseconds: 80 ms is
    // 80,000,000. It is therefore counted as answered as well as late.
    if (reply->delay_ns == 80'000'000) ++late;
    EXPECT_EQ(HalvexUdpPacket::parse(reply->bytes)->header.sequence_id, seq);
  }
  const SimReport r = model.report(0);
  EXPECT_EQ(r.control.register_reads, 500u);
  EXPECT_EQ(r.control.responses_dropped, 500u - answered);
  EXPECT_EQ(r.control.responses_late, late);
  // With a loss of 0.3, about 150 of 500 replies are expected to be dropped. The lower limits
  // leave room for random spread while still showing that both faults really happened.
  EXPECT_GT(r.control.responses_dropped, 100u);
  EXPECT_GT(late, 50u);
}

struct FirmwareCase {
  const char* name;
  SdlState current;
  // A plain function pointer, which is why the lambdas in the table capture nothing. Each one
  // edits a command that is otherwise a valid request for Idle.
  void (*mutate)(SdlCommand&);
  uint8_t status;
};

TEST(SimFirmware, JudgesCommandsLikeTheSensor) {
  // Expected values are raw status bytes: 2 for an accepted command, 6 for a forbidden transition
  // and 14 for bytes that do not decode. The same fault can give different codes: a non-zero
  // centre is 4 on a sweep, but 5 in linescan.
  const FirmwareCase cases[] = {
      {"valid idle", SdlState::Idle, [](SdlCommand&) {}, 2},
      {"pointcloud from idle", SdlState::Idle, [](SdlCommand& c) { c.set_req_state_byte(7); }, 2},
      {"pointcloud from standby", SdlState::Standby, [](SdlCommand& c) { c.set_req_state_byte(7); },
       6},
      {"boot", SdlState::Idle, [](SdlCommand& c) { c.set_req_state_byte(2); }, 6},
      {"state byte 16", SdlState::Idle, [](SdlCommand& c) { c.set_req_state_byte(16); }, 14},
      {"status byte 3", SdlState::Idle, [](SdlCommand& c) { c.set_msg_status(3); }, 14},
      {"8 us ramps", SdlState::Idle, [](SdlCommand& c) { c.set_req_ramp_length(1); }, 5},
      {"centre on a sweep", SdlState::Idle, [](SdlCommand& c) { c.set_req_hfov_center(10); }, 4},
      {"centre in linescan", SdlState::Idle,
       [](SdlCommand& c) {
         c.set_req_hfov(0);
         c.set_req_frame_rate(170);
         c.set_req_hfov_center(10);
       },
       5},
      {"linescan", SdlState::Idle,
       [](SdlCommand& c) {
         c.set_req_hfov(0);
         c.set_req_frame_rate(170);
       },
       2},
      {"hfov 0 at 10 fps", SdlState::Idle, [](SdlCommand& c) { c.set_req_hfov(0); }, 5},
      {"41 half frames", SdlState::Idle, [](SdlCommand& c) { c.set_req_frame_rate(41); }, 5},
      {"100 deg at 20 fps", SdlState::Idle,
       [](SdlCommand& c) {
         // Rate byte 40 is 20 fps, and 1000 is 100.0°, the widest sweep accepted at that rate in
         // this table. The next case goes one tenth of a degree further and must be refused.
         c.set_req_frame_rate(40);
         c.set_req_hfov(1000);
       },
       2},
      {"100.1 deg at 20 fps", SdlState::Idle,
       [](SdlCommand& c) {
         c.set_req_frame_rate(40);
         c.set_req_hfov(1001);
       },
       4},
      {"11 GHz", SdlState::Idle, [](SdlCommand& c) { c.set_req_ramp_bandwidth(110); }, 5},
  };
  for (const auto& fc : cases) {
    SCOPED_TRACE(fc.name);
    SdlCommand c;
    // State byte 6 is Idle, which both Idle and Standby may request. Building a new command for
    // each case keeps one case's edits from reaching the next.
    c.set_req_state_byte(6);
    fc.mutate(c);
    EXPECT_EQ(firmware_sdl_status(c, fc.current), fc.status);
  }
}

TEST(SimFirmware, ShowsParsedUntilAppliedAndHonoursForcedRejections) {
  HalvexSimConfig config = base_config();
  config.initial_state = SdlState::Idle;
  // The delay is longer than two of the 100 ms steps below, so heartbeats can show the command as
  // parsed before it is applied.
  config.sdl_apply_delay = std::chrono::milliseconds(250);
  // Only the first command is turned down by force, with status 15. The commands after it are
  // judged normally, although they carry the same bytes.
  config.control_faults.sdl_reject_count = 1;
  config.control_faults.sdl_reject_status = 15;
  SensorModel model(config, kEpochNs);
  SdlCommand idle;
  ASSERT_TRUE(idle.set_req_state(SdlState::Idle));
  auto sdl = [&](int64_t at) {
    protocol::PacketHeader h{0, 0, 8, 1, 0, 9};
    model.handle_control(protocol::encode_datagram(6, h, idle.bytes), 0x7F000001, at);
  };
  // Each call moves the model forward, so the times must rise from call to call. The last packet
  // can be read as a heartbeat because an Idle emulator sends nothing else.
  auto status_at = [&](int64_t until) {
    auto packets = run_model(model, until);
    return std::get<HeartbeatMessage>(packets.back().payload).sdl_readback().msg_status();
  };
  EXPECT_EQ(status_at(0), 0);  // after reset
  sdl(1);
  EXPECT_EQ(status_at(100'000'000), 15);  // the injected rejection
  sdl(100'000'001);
  EXPECT_EQ(status_at(200'000'000), 2);  // parsed, being applied
  sdl(200'000'001);                      // a resend does not restart the work
  EXPECT_EQ(status_at(300'000'000), 2);
  // The command accepted at 100,000,001 ns is applied 250 ms later, at 350,000,001 ns. The
  // heartbeat at 300 ms still shows 2 and the one at 400 ms shows 3. Had the resend restarted the
  // delay, the work would have lasted until 450 ms and this would still read 2.
  EXPECT_EQ(status_at(400'000'000), 3);
  const SimReport r = model.report(400'000'000);
  EXPECT_EQ(r.control.sdl_forced_rejections, 1u);
  // Both later commands count as accepted, but the work was done once, so only one is counted as
  // applied.
  EXPECT_EQ(r.control.sdl_accepted, 2u);
  EXPECT_EQ(r.control.sdl_applied, 1u);
}

// ---- Faults
// --------------------------------------------------------------------------------------

// What the host's stream receiver would count on one stream.
struct HostCount {
  // The first datagram that parses only sets the reference and is not counted as received.
  // Unparsable ones leave the reference untouched, so they turn up again as a gap in the sequence,
  // that is, as drops.
  uint64_t received = 0, drops = 0, duplicates = 0, unparsable = 0, bad_crc = 0, backwards = 0;
  std::optional<uint16_t> last;
};

TEST(SimFaults, InjectedFaultsMatchWhatTheHostCounts) {
  HalvexSimConfig config = base_config();
  config.fps = 20;
  config.hfov_deg = 60;
  DatagramFaults f;
  f.loss = 0.01;
  f.burst_probability = 0.002;
  f.burst_length = 5;
  f.duplicate = 0.01;
  f.bad_opcode = 0.005;
  f.wrong_size = 0.005;
  f.truncate = 0.005;
  f.flip_crc = 0.005;
  config.peak_faults = f;
  config.heartbeat_faults = f;
  // There is one heartbeat per frame, 41 in this run, against thousands of peak datagrams. At a
  // loss of 0.01 there might be none lost at all, and the check that both streams lost something
  // would fail.
  config.heartbeat_faults.loss = 0.2;
  config.seed = 99;
  SensorModel model(config, kEpochNs);

  std::map<uint8_t, HostCount> host;  // per opcode: 4 peaks, 5 heartbeats
  std::vector<OutDatagram> out;
  const int64_t until = 40 * model.timing().period_ns;
  while (model.next_event_ns() <= until) {
    out.clear();
    model.generate(until, 4096, out);
    for (const auto& d : out) {
      // Sorted by the emulator's own stream tag and not by the opcode, because an injected bad
      // opcode would put the datagram in the wrong stream or in none.
      HostCount& h = host[d.stream == StreamKind::Peaks ? 4 : 5];
      auto p = HalvexUdpPacket::parse(d.data());
      if (!p) {
        ++h.unparsable;
        continue;
      }
      // The checksum covers all but the last two bytes, which hold the checksum itself. A mismatch
      // is counted, but the sequence number is still used, so a flipped checksum does not look
      // like a drop.
      auto computed = protocol::crc16_arc(d.data().first(d.size - 2));
      if (computed != p->crc) ++h.bad_crc;
      const uint16_t s = p->header.sequence_id;
      if (h.last) {
        if (s == *h.last) {
          ++h.duplicates;
        } else {
          ++h.received;
          // The 16-bit cast keeps the gap right across the wrap: after 65533, an arriving 1 gives
          // 3, for the missing 65534, 65535 and 0. The peaks stream is long enough here to wrap.
          h.drops += static_cast<uint16_t>(s - *h.last - 1);
        }
      }
      h.last = s;
    }
  }
  const SimReport r = model.report(until);
  for (auto [opcode, c] : {std::pair{4, r.peaks}, std::pair{5, r.heartbeats}}) {
    SCOPED_TRACE(opcode);
    const HostCount& h = host[static_cast<uint8_t>(opcode)];
    // Datagrams after the last one that arrived intact are invisible to the host.
    const uint64_t trailing = static_cast<uint16_t>(c.generated - 1 - *h.last);
    EXPECT_GT(c.lost, 0u);
    EXPECT_EQ(h.drops + trailing + 1 /* the first only sets the reference */ + h.received,
              c.generated);
    // What the host misses is the sum of four causes: datagrams never sent, and the three kinds it
    // could not parse. Duplicates and bad checksums stay out, since their sequence numbers did
    // arrive.
    EXPECT_EQ(h.drops + trailing, c.lost + c.bad_opcode + c.wrong_size + c.truncated);
    EXPECT_EQ(h.unparsable, c.bad_opcode + c.wrong_size + c.truncated);
    EXPECT_EQ(h.duplicates, c.duplicated);
    EXPECT_EQ(h.bad_crc, c.flipped_crc);
  }
  EXPECT_GT(r.peaks.bursts, 0u);
  // Every burst is whole except possibly the last one, cut off by the end of the run.
  EXPECT_LE(r.peaks.burst_lost, r.peaks.bursts * 5);
  EXPECT_GT(r.peaks.burst_lost, (r.peaks.bursts - 1) * 5);
}

TEST(SimFaults, ReorderedDatagramsComeRightAfterTheirSuccessors) {
  for (uint32_t depth : {1u, 8u}) {
    SCOPED_TRACE(depth);
    HalvexSimConfig config = base_config();
    config.fps = 20;
    config.peak_faults.reorder = 0.02;
    config.peak_faults.reorder_depth = depth;
    SensorModel model(config, kEpochNs);
    auto packets = run_model(model, 3 * model.timing().period_ns - 1);
    // A held datagram comes right after the `depth` datagrams that overtook it.
    uint64_t overtaken = 0;
    std::optional<uint16_t> last;
    for (const auto& p : packets) {
      if (p.opcode != 4) continue;
      if (last && p.header.sequence_id != static_cast<uint16_t>(*last + 1)) {
        // The distance from the newest number seen back to this one. With depth 8, datagram 10
        // arrives after 18 and gives 8. The jump forward when 11 follows 9 gives 65534 instead, so
        // it is not mistaken for a late arrival.
        const auto behind = static_cast<uint16_t>(*last - p.header.sequence_id);
        if (behind == depth) ++overtaken;
      }
      // The signed difference moves the reference only forward, also across the wrap. If a late
      // datagram pulled it back, the next regular one would be measured from the wrong place.
      if (!last || static_cast<int16_t>(p.header.sequence_id - *last) > 0) {
        last = p.header.sequence_id;
      }
    }
    EXPECT_GT(overtaken, 0u);
    EXPECT_EQ(overtaken, model.report(0).peaks.reordered);
  }
}

TEST(SimFaults, StallRestartAndBackwardsHeartbeat) {
  HalvexSimConfig config = base_config();
  config.fps = 20;
  // The three events are spaced so that they do not overlap in a run of 0.8 s: the stall lasts
  // from 0.1 to 0.3 s, the restart follows at 0.45 s and the counter jump at 0.6 s.
  config.events.stall_at_s = 0.1;
  config.events.stall_for_s = 0.2;
  config.events.restart_at_s = 0.45;
  config.events.heartbeat_backwards_at_s = 0.6;
  config.events.heartbeat_backwards_by = 3;
  SensorModel model(config, kEpochNs);
  auto packets = run_model(model, 800'000'000);
  std::vector<std::pair<int64_t, HeartbeatMessage>> hbs;  // (sequence, heartbeat)
  for (const auto& p : packets) {
    if (p.opcode == 5)
      hbs.emplace_back(p.header.sequence_id, std::get<HeartbeatMessage>(p.payload));
  }
  auto time_of = [](const HeartbeatMessage& hb) {
    auto ts = hb.timestamp();
    return static_cast<double>(static_cast<int64_t>(ts.seconds()) * 1'000'000'000 +
                               ts.nanoseconds() - kEpochNs) *
           1e-9;
  };
  std::vector<double> gaps;
  bool restarted = false, went_back = false;
  for (size_t i = 1; i < hbs.size(); ++i) {
    const auto& [seq, hb] = hbs[i];
    const auto& [prev_seq, prev] = hbs[i - 1];
    // Heartbeats are normally 0.05 s apart at 20 fps, so a spacing above 0.1 s can only be the
    // stall. Both the sequence number and the frame count must go on without a gap across it.
    if (time_of(hb) - time_of(prev) > 0.1) {
      EXPECT_EQ(seq, prev_seq + 1) << "a stall loses nothing";
      EXPECT_EQ(hb.total_frame_count(), prev.total_frame_count() + 1);
      gaps.push_back(time_of(hb) - time_of(prev));
    }
    // The loop starts at the second heartbeat, so a sequence number of 0 here means a restart and
    // not the beginning of the run. Frame count and readback status must have been reset with it.
    if (seq == 0) {
      restarted = true;
      EXPECT_EQ(hb.total_frame_count(), 0u);
      EXPECT_EQ(hb.sdl_readback().msg_status(), 0);
    }
    // The next count would be prev + 1, and the jump takes 3 off: after 10 comes 8 instead of 11.
    // Excluding sequence number 0 keeps the restart from being taken for this event.
    if (seq != 0 && hb.total_frame_count() + 3 == prev.total_frame_count() + 1) went_back = true;
  }
  ASSERT_EQ(gaps.size(), 1u);
  // The 0.2 s stall is added to the normal 0.05 s spacing, and the tolerance allows one frame of
  // rounding.
  EXPECT_NEAR(gaps[0], 0.25, 0.051);
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(went_back);
  const SimReport r = model.report(0);
  EXPECT_EQ(r.stalls + r.restarts + r.heartbeat_backwards, 3u);
}

TEST(SimFaults, ScheduledFaultsRecurAndAreCounted) {
  HalvexSimConfig config = base_config();
  config.fps = 20;
  FaultSchedule& s = config.schedule;
  // Times in the schedule are offsets into a period. Bursts, reordering and stalls repeat each
  // second, while restarts and counter resets use their own period of 2 s. A run of 4 s therefore
  // has four of the former and two of the latter.
  s.fault_period_s = 1;
  s.burst_at_s = 0.1;
  s.burst_length = 50;
  s.reorder_at_s = 0.2;
  s.reorder_for_s = 0.3;
  s.reorder = 0.05;
  s.duplicate = 0.01;
  s.stall_at_s = 0.6;
  s.stall_for_s = 0.2;
  s.restart_period_s = 2;
  s.restart_at_s = 1.8;
  s.counter_reset_at_s = 1.9;
  SensorModel model(config, kEpochNs);

  // The stream as it leaves, peaks and heartbeats apart: each datagram's sequence number and
  // emulated time (from its time stamp, which a restart does not reset: the clock restarts at
  // the same emulated time).
  std::vector<OutDatagram> out;
  std::array<std::optional<uint16_t>, 2> previous;
  std::array<uint64_t, 2> backwards{};
  uint64_t restarts_seen = 0, late_outside_window = 0;
  double last_t = 0, longest_silence = 0, silence_at = 0;
  const int64_t until = 4'000'000'000;
  while (model.next_event_ns() <= until) {
    out.clear();
    model.generate(until, 4096, out);
    for (const auto& d : out) {
      auto p = HalvexUdpPacket::parse(d.data());
      ASSERT_TRUE(p.has_value());
      const bool peaks = p->opcode == 4;
      const auto ts = peaks ? std::get<PeaksMessage>(p->payload).timestamp()
                            : std::get<HeartbeatMessage>(p->payload).timestamp();
      const double t = static_cast<double>(static_cast<int64_t>(ts.seconds()) * 1'000'000'000 +
                                           ts.nanoseconds() - kEpochNs) *
                       1e-9;
      // Tracks the longest gap between time stamps, and where it began, to find the stalls from
      // the stream alone. last_t only grows, so a late datagram with an older stamp does not
      // create a false gap.
      if (t - last_t > longest_silence) {
        longest_silence = t - last_t;
        silence_at = last_t;
      }
      last_t = std::max(last_t, t);
      auto& prev = previous[peaks ? 0 : 1];
      const uint16_t seq = p->header.sequence_id;
      const auto behind = static_cast<uint16_t>(prev.value_or(0) - seq);
      // A sequence number of 0 after a larger one means a restart. 65535 is excluded because 0
      // then follows by normal wrapping, and very small values because a reordered start could
      // look the same.
      if (prev && seq == 0 && *prev > 10 && *prev != 65535) {
        ++restarts_seen;
      } else if (prev && behind > 0 && behind < 100) {
        ++backwards[peaks ? 0 : 1];
        // The fraction of a second is the position within the 1 s fault period, so one window
        // check serves all four periods.
        const double phase = t - std::floor(t);
        // Held back behind at most one datagram: a heartbeat waits a frame (50 ms) for it.
        if (phase < 0.2 || phase > 0.56) ++late_outside_window;
      }
      // Always follows the datagram just seen, even a late one. In the order 11, 10, 12 only the
      // 10 is counted, because the step from 10 to 12 wraps to 65534.
      prev = seq;
    }
  }
  const SimReport r = model.report(until);
  EXPECT_EQ(r.peaks.bursts, 4u);
  // Scheduled bursts are the only source of loss here, so the lost total must equal four bursts of
  // 50, and the heartbeats must not lose any.
  EXPECT_EQ(r.peaks.lost, 4u * 50);
  EXPECT_EQ(r.peaks.burst_lost, 4u * 50);
  EXPECT_EQ(r.heartbeats.lost, 0u);
  EXPECT_EQ(r.stalls, 4u);
  EXPECT_EQ(r.restarts, 2u);
  EXPECT_EQ(r.heartbeat_backwards, 2u);
  EXPECT_EQ(restarts_seen, 2u * 2) << "both streams start their sequence numbers over";
  EXPECT_GT(r.peaks.reordered, 0u);
  EXPECT_GT(r.peaks.duplicated, 0u);
  EXPECT_EQ(backwards[0], r.peaks.reordered);
  EXPECT_EQ(backwards[1], r.heartbeats.reordered);
  EXPECT_EQ(late_outside_window, 0u);
  EXPECT_EQ(r.peaks.discarded + r.heartbeats.discarded, 0u);
  EXPECT_NEAR(longest_silence, 0.2, 0.06) << "at " << silence_at << " s";
}

TEST(SimFaults, ScheduleOutsideItsPeriodIsRefused) {
  // Shows first that the unmodified schedule is accepted, so the refusal below can only be due to
  // the moved stall.
  HalvexSimConfig config = base_config();
  config.schedule = FaultSchedule::periodic(20, 60);
  EXPECT_TRUE(HalvexSim::start(config).has_value());
  config.schedule.stall_at_s = 19;  // a 2-s stall from 19 s runs past the 20-s period
  auto refused = HalvexSim::start(config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().chain(), ::testing::HasSubstr("within the 20-s period"));
}

TEST(SimFaults, LoopbackReportMatchesWhatArrived) {
  Capture capture;
  HalvexSimConfig config = base_config();
  config.fps = 20;
  config.stream_to = "127.0.0.1:" + std::to_string(capture.port());
  config.rate = 0.25;
  config.peak_faults.loss = 0.02;
  config.peak_faults.duplicate = 0.01;
  auto sim = HalvexSim::start(config);
  ASSERT_TRUE(sim.has_value());
  ASSERT_TRUE((*sim)->wait_until([](const SimReport& r) { return r.frames >= 3; },
                                 std::chrono::seconds(20)));
  (*sim)->stop();
  const SimReport r = (*sim)->report();
  ASSERT_TRUE(capture.wait_for(r.peaks.sent + r.heartbeats.sent, std::chrono::seconds(5)));
  // With loss and duplication as the only faults on the peaks, what was sent is exactly what was
  // generated, less the lost, plus the extra copies. The capture must then hold that number
  // together with the heartbeats.
  EXPECT_EQ(r.peaks.sent, r.peaks.generated - r.peaks.lost + r.peaks.duplicated);
  EXPECT_EQ(capture.count(), r.peaks.sent + r.heartbeats.sent);
  auto json = nlohmann::json::parse(report_json(r));
  EXPECT_EQ(json["peaks"]["lost"].get<uint64_t>(), r.peaks.lost);
  EXPECT_EQ(json["destination"], *config.stream_to);
}

// ---- Mask RAMs and the covered window
// ------------------------------------------------------------

TEST(SimMasks, WrittenMasksReadBackAndShapeCoveredNoise) {
  HalvexSimConfig config = base_config();
  config.initial_state = SdlState::Idle;
  auto sim = HalvexSim::start(config);
  ASSERT_TRUE(sim.has_value());
  ControlClient host((*sim)->control_endpoint());
  MaskRams written{};
  uint16_t seq = 0;
  for (size_t ch = 0; ch < kChannels; ++ch) {
    // Seven is odd, so the pattern runs through all 256 values before it repeats, and adding the
    // channel gives each RAM different contents. A chunk written at a wrong offset or to another
    // channel would show in the comparison.
    for (size_t bin = 0; bin < 4096; ++bin)
      written[ch][bin] = static_cast<uint8_t>((bin * 7 + ch) & 0xFF);
    // Each RAM takes three writes, at 0, 1459 and 2918, the last with 1178 bytes. Over eight
    // channels that makes the 24 writes awaited below.
    for (uint16_t first = 0; first < 4096; first += 1459) {  // datagram-sized chunks
      const size_t n = std::min<size_t>(1459, 4096 - first);
      host.send(*protocol::build_ram_write(protocol::rams::kWhiteningFilterWeights[ch], first,
                                           std::span(written[ch]).subspan(first, n), seq++));
    }
  }
  // Writes get no response, so the emulator's counter is the signal that all have arrived. Reading
  // the masks earlier could compare a half-written RAM.
  ASSERT_TRUE((*sim)->wait_until([](const SimReport& r) { return r.control.ram_writes >= 24; },
                                 std::chrono::seconds(5)));
  EXPECT_EQ((*sim)->masks(), written);
  EXPECT_EQ((*sim)->report().control.ram_words_written, 8u * 4096);

  // With the window covered, channel 0's noise never shows where its mask is zero.
  config.window_covered = true;
  config.initial_state = SdlState::PointCloud;
  SensorModel model(config, kEpochNs);
  MaskRams half{};
  for (auto& m : half) m.fill(255);
  // Only channel 0's mask is closed in its upper half, and only that RAM is sent to the model.
  // Channel 1 keeps the mask the model started with and serves as the comparison.
  std::fill(half[0].begin() + 2048, half[0].end(), 0);
  for (uint16_t first = 0; first < 4096; first += 1024) {
    // The masks are written at emulated time 0, before any frame is generated, so the whole frame
    // is shaped by them.
    model.handle_control(
        *protocol::build_ram_write(protocol::rams::kWhiteningFilterWeights[0], first,
                                   std::span(half[0]).subspan(first, 1024), 0),
        0x7F000001, 0);
  }
  auto packets = run_model(model, model.timing().period_ns - 1);
  size_t low = 0, high_other = 0;
  for (const auto& p : packets) {
    if (p.opcode != 4) continue;
    const auto& block = std::get<PeaksMessage>(p.payload);
    auto ch0 = block.peak(0);
    EXPECT_GT(ch0.noise_mean_estimate, 1023);
    // A power of zero means that the channel reported no peak, so its bin says nothing. The counts
    // at the end make sure that enough real noise peaks were checked on both channels.
    if (ch0.center_bin_power > 0) {
      EXPECT_LT(ch0.frequency_bin, 2048);
      ++low;
    }
    if (block.peak(1).frequency_bin >= 2048) ++high_other;
  }
  EXPECT_GT(low, 4000u);
  EXPECT_GT(high_other, 1000u);
}

// ---- Point-stream device ------------------------------------------------------------------------

TEST(PointStream, GroupsCountSequenceAndFramesAndLieOnTheScene) {
  PointStreamSimConfig config;
  // Nothing is sent to this address: the group source is used directly, without the sending
  // thread.
  config.to = "127.0.0.1:9";
  config.groups_per_frame = 8;
  config.noise_fraction = 0.05;
  config.scene = *Scene::parse("wall:10");
  PointGroupSource source(config);
  PointStreamReport report;
  frame::PointGroupWrapper group, parsed;
  std::vector<uint8_t> buffer(65536);
  const auto t0 = std::chrono::system_clock::now();
  uint64_t noise = 0;
  for (uint32_t k = 0; k < 24; ++k) {
    source.next(t0 + std::chrono::milliseconds(k), group, report);
    auto n = group.serialize_to_buffer(buffer);
    ASSERT_TRUE(n.has_value());
    // The same object is filled again for each group, so anything left over from the group before
    // would break the equality check.
    ASSERT_TRUE(parsed.update_from_buffer({buffer.data(), *n}).has_value());
    EXPECT_EQ(parsed, group);
    EXPECT_EQ(parsed.sequence_number, k);
    EXPECT_EQ(parsed.header.frame_index, k / 8);
    EXPECT_EQ(parsed.header.message_type, frame::MessageType::POINT_GROUP);
    for (const auto& block : parsed.blocks) {
      for (const auto& p : block.points) {
        ASSERT_TRUE(p.is_valid());  // a wall fills the whole field of view
        const double range = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        // The wall is the plane x = 10, so stretching the point's direction until x reaches 10
        // gives the range the wall has there. Points that miss it are counted as noise, must lie
        // at least 3 m off, and must match the reported number.
        const double on_wall = 10.0 * range / p.x;  // the scene's range along this direction
        if (std::abs(range - on_wall) > 1e-3) {
          EXPECT_GE(std::abs(range - on_wall), 3.0 - 1e-3) << "noise points are isolated";
          ++noise;
        }
      }
    }
  }
  EXPECT_EQ(report.frames, 3u);
  EXPECT_EQ(report.groups_generated, 24u);
  // Each group carries 32 points, so 24 groups make 768, and with eight groups per frame they make
  // 3 frames.
  EXPECT_EQ(report.points, 24u * 32);
  EXPECT_EQ(report.noise_points, noise);
  EXPECT_GT(noise, 0u);
}

TEST(PointStream, LoopbackLossAndDuplicatesMatchTheReport) {
  for (uint32_t group : {0u, 0xEFFF5BCBu}) {  // unicast, then 239.255.91.203 via 127.0.0.1
    SCOPED_TRACE(group);
    if (group != 0 && !orvane::testing::multicast_interface_settable()) {
      std::printf("multicast case skipped: %s\n", orvane::testing::kNoMulticastInterface);
      continue;
    }
    Capture capture(group);
    PointStreamSimConfig config;
    const uint32_t ip = group != 0 ? group : 0x7F000001u;
    config.to = Endpoint{ip, capture.port()}.to_string();
    config.groups_per_second = 2000;
    config.duration_s = 0.3;
    config.loss = 0.05;
    config.duplicate = 0.05;
    auto sim = PointStreamSim::start(config);
    ASSERT_TRUE(sim.has_value()) << sim.error().chain();
    ASSERT_TRUE((*sim)->wait_finished(std::chrono::seconds(20)));
    const PointStreamReport r = (*sim)->report();
    // 2000 groups per second for 0.3 s are 600 groups. Lost groups are included, because they use
    // up a sequence number even though they are not sent.
    EXPECT_EQ(r.groups_generated, 600u);
    ASSERT_TRUE(capture.wait_for(r.groups_sent, std::chrono::seconds(5)));
    // Gives surplus datagrams time to arrive. Without the pause, the exact size check could pass
    // before an unexpected extra one was received.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto datagrams = capture.datagrams();
    ASSERT_EQ(datagrams.size(), r.groups_sent);
    uint64_t duplicates = 0, gaps = 0;
    std::optional<uint32_t> last;
    frame::PointGroupWrapper g;
    for (const auto& d : datagrams) {
      ASSERT_TRUE(g.update_from_buffer(d).has_value());
      if (last && g.sequence_number == *last) ++duplicates;
      // A jump in the sequence counts the groups missing in between: from 5 to 8 is two. A
      // repeated number counts as a duplicate and leaves the gap count alone.
      if (last && g.sequence_number > *last + 1) gaps += g.sequence_number - *last - 1;
      last = g.sequence_number;
    }
    EXPECT_EQ(duplicates, r.groups_duplicated);
    // Groups lost at the very end have no successor to reveal them. With 600 generated and 597 as
    // the last number seen, the added term supplies the missing 598 and 599.
    EXPECT_EQ(gaps + (r.groups_generated - 1 - *last), r.groups_lost);
  }
}

// ---- Command line
// --------------------------------------------------------------------------------

std::string read_file(const std::string& path) {
  // A file that cannot be opened gives an empty string. Parsing that as JSON throws, so a report
  // that was never written fails the test.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string temp_path(const std::string& name) {
  // The process id keeps test processes running at the same time from sharing a file. Within one
  // process the same name gives the same path, so each test uses its own.
  return (std::filesystem::temp_directory_path() /
          (name + "-" + std::to_string(::getpid()) + ".tmp"))
      .string();
}

TEST(SimCli, HelpNamesEveryOptionAndDurationWritesTheReport) {
  const std::string help = temp_path("halvex-sim-help");
  // The second argument sends the child's output to a file, which is read only after the child has
  // ended and the text is complete.
  testing::Child h({HALVEX_SIM_PATH, "--help"}, help);
  ASSERT_EQ(h.wait(std::chrono::seconds(20)), 0);
  const std::string text = read_file(help);
  for (const char* option : {"--control",
                             "--stream-to",
                             "--stream-port",
                             "--state",
                             "--fps",
                             "--hfov",
                             "--rate",
                             "--scene",
                             "--duration",
                             "--report",
                             "--loss",
                             "--burst",
                             "--duplicate",
                             "--reorder",
                             "--bad-opcode",
                             "--wrong-size",
                             "--truncate",
                             "--flip-crc",
                             "--heartbeat-backwards",
                             "--stall",
                             "--restart",
                             "--fault-period",
                             "--restart-period",
                             "--drop-responses",
                             "--late-responses",
                             "--sdl-reject"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
  std::remove(help.c_str());

  Capture capture;
  const std::string report = temp_path("halvex-sim-report");
  testing::Child run({HALVEX_SIM_PATH,
                      "--control",
                      "127.0.0.1:0",
                      "--state",
                      "pointcloud",
                      "--fps",
                      "20",
                      "--hfov",
                      "60",
                      "--scene",
                      "wall:8",
                      "--rate",
                      "0.5",
                      "--stream-to",
                      "127.0.0.1:" + std::to_string(capture.port()),
                      "--loss",
                      "0.01",
                      "--duration",
                      "0.6",
                      "--report",
                      report,
                      "--log",
                      "warn"});
  ASSERT_EQ(run.wait(std::chrono::seconds(30)), 0);
  auto json = nlohmann::json::parse(read_file(report));
  std::remove(report.c_str());
  EXPECT_GT(json["peaks"]["generated"].get<uint64_t>(), 1000u);
  EXPECT_GT(json["peaks"]["lost"].get<uint64_t>(), 0u);
  // Loss is the only fault requested on this command line, so sent must equal generated minus
  // lost. This also checks that the options reach the stream and that the report agrees with
  // itself.
  EXPECT_EQ(json["peaks"]["sent"].get<uint64_t>(),
            json["peaks"]["generated"].get<uint64_t>() - json["peaks"]["lost"].get<uint64_t>());
}

TEST(SimCli, FaultScheduleRecursAndIsReported) {
  // Idle, 40 times real time: 1.2 s of wall time are 48 emulated seconds, two fault periods of
  // 20 s (stalls at 12 and 32 s) and one restart period of 40 s (restart at 36 s, counter reset
  // at 38 s). Without peaks there are no bursts.
  Capture capture;
  const std::string report = temp_path("halvex-sim-schedule");
  testing::Child run({HALVEX_SIM_PATH, "--control", "127.0.0.1:0", "--state", "idle", "--rate",
                      "40", "--stream-to", "127.0.0.1:" + std::to_string(capture.port()),
                      "--fault-period", "20", "--restart-period", "40", "--duration", "1.2",
                      "--report", report, "--log", "warn"});
  ASSERT_EQ(run.wait(std::chrono::seconds(30)), 0);
  auto json = nlohmann::json::parse(read_file(report));
  std::remove(report.c_str());
  EXPECT_EQ(json["events"]["stalls"].get<uint64_t>(), 2u);
  EXPECT_EQ(json["events"]["restarts"].get<uint64_t>(), 1u);
  EXPECT_EQ(json["events"]["heartbeat_backwards"].get<uint64_t>(), 1u);
  // The run finishes without discarding a heartbeat, so the events counted above are the only
  // disturbances of the stream.
  EXPECT_EQ(json["heartbeats"]["discarded"].get<uint64_t>(), 0u);

  testing::Child refused({HALVEX_SIM_PATH, "--fault-period", "20", "--restart-period", "30"});
  EXPECT_EQ(refused.wait(std::chrono::seconds(20)), 2) << "30 s is not a multiple of 20 s";
}

TEST(SimCli, StopsCleanlyOnSigtermAndSigint) {
  for (int sig : {SIGTERM, SIGINT}) {
    const std::string report = temp_path("halvex-sim-signal");
    Capture capture;
    const std::string to = "127.0.0.1:" + std::to_string(capture.port());
    testing::Child run({HALVEX_SIM_PATH, "--control", "127.0.0.1:0", "--state", "pointcloud",
                        "--stream-to", to, "--report", report, "--log", "warn"});
    ASSERT_TRUE(run.started());
    // The signal goes out once the emulator streams: a signal that arrives while the program
    // is still starting (slow under a sanitizer) has its default effect and kills it.
    ASSERT_TRUE(capture.wait_for(1, std::chrono::seconds(20)));
    run.signal(sig);
    // An exit status of 0 shows that the program handled the signal and ended by itself. The
    // report is read afterwards, since it must be written on this path just as after a finished
    // duration.
    ASSERT_EQ(run.wait(std::chrono::seconds(20)), 0) << sig;
    auto json = nlohmann::json::parse(read_file(report));
    std::remove(report.c_str());
    EXPECT_GT(json["heartbeats"]["sent"].get<uint64_t>(), 0u);
  }
}

TEST(SimCli, PointstreamSimRunsForItsDurationAndStopsOnSignals) {
  const std::string help = temp_path("pointstream-sim-help");
  testing::Child h({POINTSTREAM_SIM_PATH, "--help"}, help);
  ASSERT_EQ(h.wait(std::chrono::seconds(20)), 0);
  const std::string text = read_file(help);
  std::remove(help.c_str());
  for (const char* option : {"--to", "--multicast-interface", "--groups-per-frame", "--rate",
                             "--duration", "--noise", "--loss", "--report"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
  Capture capture;
  const std::string to = "127.0.0.1:" + std::to_string(capture.port());
  const std::string report = temp_path("pointstream-sim-report");
  testing::Child run({POINTSTREAM_SIM_PATH, "--to", to, "--rate", "1000", "--duration", "0.2",
                      "--noise", "0.01", "--report", report, "--log", "warn"});
  ASSERT_EQ(run.wait(std::chrono::seconds(20)), 0);
  auto json = nlohmann::json::parse(read_file(report));
  // 1000 groups per second for 0.2 s are 200 groups, and all of them must reach the capture.
  EXPECT_EQ(json["groups_generated"].get<uint64_t>(), 200u);
  ASSERT_TRUE(capture.wait_for(200, std::chrono::seconds(5)));

  // Has no duration, so only a signal ends it. It writes to the same report path as the run
  // before, which is why the file is removed only after the second reading.
  testing::Child endless({POINTSTREAM_SIM_PATH, "--to", to, "--report", report, "--log", "warn"});
  // The capture keeps counting across both runs. The first run brought 200 datagrams, so the 201st
  // is the first from this process.
  ASSERT_TRUE(capture.wait_for(201, std::chrono::seconds(20)));  // it streams: signals are taken
  endless.signal(SIGTERM);
  ASSERT_EQ(endless.wait(std::chrono::seconds(20)), 0);
  json = nlohmann::json::parse(read_file(report));
  std::remove(report.c_str());
  EXPECT_GT(json["groups_sent"].get<uint64_t>(), 0u);
}

TEST(SimCli, RefusesBadSettings) {
  // 110° is wider than the 100° the firmware test accepts at 20 fps, and this combination ends
  // with exit status 1. An unknown scene name ends with 2, like the mismatched schedule periods
  // above, so callers can tell the two kinds of refusal apart.
  testing::Child bad({HALVEX_SIM_PATH, "--fps", "20", "--hfov", "110", "--duration", "1"});
  EXPECT_EQ(bad.wait(std::chrono::seconds(20)), 1);
  testing::Child scene({HALVEX_SIM_PATH, "--scene", "garden", "--duration", "1"});
  EXPECT_EQ(scene.wait(std::chrono::seconds(20)), 2);
}

}  // namespace
}  // namespace orvane::sim
