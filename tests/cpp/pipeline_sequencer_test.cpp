/*
 * Drives a PeakSequencer with synthetic ramps and heartbeats and checks the items it emits, its
 * frame counter, its drop counts and its log lines, then checks the gap arithmetic on its own.
 * Token strings go through Driver::feed, which builds one message per token, hands it to the
 * sequencer with the current state and turns the returned items into text with render(). A Driver
 * keeps its sequencer between feed calls, so later tokens continue where earlier ones stopped. The
 * sequencer tests send a heartbeat before the ramps; the first ramp after it sets the starting
 * point for gaps and is not itself counted as received.
 */
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/peak_sequencer.h"
#include "pipeline/sequence_gap.h"
#include "support/alloc_counter.h"
#include "support/log_capture.h"

namespace orvane::pipeline {
namespace {

using protocol::PeaksMessage;
using protocol::SdlState;

PeaksMessage ramp(uint16_t count, uint8_t segment, uint8_t toggle = 0) {
  PeaksMessage m;
  m.set_ramp_count(count);
  m.set_laser_waveform_segment(segment);
  // Halving the count gives both ramps of a pair the same setting: 1022 and 1023 both give 511 %
  // 16 = 15.
  m.set_switch_setting(static_cast<uint8_t>((count / 2) % 16));
  m.set_frame_start_toggle(toggle);
  // The centre power stands well above two equal sides, so the peak is symmetric about its bin and
  // strong against its noise.
  for (size_t ch = 0; ch < 8; ++ch) m.set_peak(ch, {768, 300, 5000, 100000, 5000});
  return m;
}

// The defaults describe a running sensor with a non-zero field of view; the linescan test
// overrides the last two arguments.
sensor::SensorState state_with(uint32_t peaks_per_frame, SdlState s = SdlState::PointCloud,
                               float fps = 10.0f, float hfov = 45.0f) {
  sensor::SensorState st;
  st.peaks_per_frame = peaks_per_frame;
  st.sdl.state = s;
  st.sdl.frame_rate = fps;
  st.sdl.hfov = hfov;
  return st;
}

// Renders emitted items compactly: P(u10,d11) for a pair, P(u10,-) or P(-,d15) for a lone
// ramp, D1 for Dropped(1), E7 for EndOfFrame(7).
std::string render(const StreamItems& items) {
  // Each item is followed by a space, including the last, so expected strings need a trailing
  // space and the results of successive calls can simply be joined.
  std::ostringstream out;
  for (const PointsStreamMessage& item : items) {
    if (const auto* b = std::get_if<PeakPairBlock>(&item)) {
      out << "P(" << (b->up ? "u" + std::to_string(b->up->ramp_count()) : "-") << ","
          << (b->down ? "d" + std::to_string(b->down->ramp_count()) : "-") << ") ";
    } else if (const auto* d = std::get_if<Dropped>(&item)) {
      out << "D" << d->pairs << " ";
    } else if (const auto* e = std::get_if<EndOfFrame>(&item)) {
      out << "E" << e->frame << " ";
    }
  }
  return out.str();
}

// Feeds "h<frame>" (heartbeat in the current state), "u<n>", "d<n>", "x<n>" (segment 2) tokens;
// a ramp may carry its time stamp in microseconds, "d5@40" (0 otherwise).
struct Driver {
  PeakSequencer seq{};
  // Passed afresh to each process() call, so a test can change the sensor's state between two
  // feeds and the sequencer sees it with the next token.
  sensor::SensorState state{};
  DspParams params{};

  std::string feed(const std::string& tokens) {
    std::istringstream in(tokens);
    std::string out, tok;
    while (in >> tok) {
      // std::stoul stops at the first character that is not a digit, so "d5@40" yields 5 here and
      // the time stamp is read separately below.
      auto n = static_cast<uint16_t>(std::stoul(tok.substr(1)));
      StreamItems items;
      if (tok[0] == 'h') {
        sensor::SensorStateRawV1 raw;
        raw.heartbeat_frame_counter = n;
        items = seq.process(raw, state, params);
      } else {
        // Any letter other than 'h', 'u' and 'd' ends up as segment 2, which says neither up nor
        // down.
        uint8_t segment = tok[0] == 'u' ? 0 : tok[0] == 'd' ? 1 : 2;
        PeaksMessage m = ramp(n, segment);
        if (auto at = tok.find('@'); at != std::string::npos) {
          // Microseconds become nanoseconds, the first field of the time stamp; the seconds stay
          // 0. The result must fit 32 bits, which limits tokens to about 4.29 seconds.
          m.set_timestamp({static_cast<uint32_t>(std::stoul(tok.substr(at + 1)) * 1000), 0});
        }
        items = seq.process(m, state, params);
      }
      out += render(items);
    }
    return out;
  }
};

TEST(PeakSequencer, GapAndBoundaryRules) {
  struct Case {
    std::string name;
    std::string input;
    std::string output;
    uint64_t received, dropped, duplicates;
  };
  // Dropped ramps are counted singly, but D items count whole missing pairs. From u10 to d15,
  // ramps 11 to 14 are lost, so dropped is 4; 11 and 14 belong to the two half pairs, which leaves
  // 12 and 13 as D1. Across a rollover, 1019 to 0 loses 1020 to 1023: 4 dropped, and D2 follows
  // E5. An up ramp still pending when the frame rolls over is not emitted alone, nor is one left
  // pending at the end of the input.
  std::vector<Case> cases = {
      {"pairs", "h5 u0 d1 u2 d3", "P(u0,d1) P(u2,d3) ", 3, 0, 0},
      {"up 10 then up 12", "h5 u8 d9 u10 u12", "P(u8,d9) P(u10,-) ", 3, 1, 0},
      {"up 10 then down 15", "h5 u8 d9 u10 d15", "P(u8,d9) P(u10,-) D1 P(-,d15) ", 3, 4, 0},
      {"down 11 then up 14", "h5 u10 d11 u14 d15", "P(u10,d11) D1 P(u14,d15) ", 3, 2, 0},
      {"gap of one down ramp", "h5 u10 d11 u12 u14", "P(u10,d11) P(u12,-) ", 3, 1, 0},
      {"long gap, nothing pending", "h5 u0 d1 d9", "P(u0,d1) D3 P(-,d9) ", 2, 7, 0},
      {"lone down ramp is discarded", "h5 d1 u2 d3", "P(u2,d3) ", 2, 0, 0},
      {"duplicate down ramp", "h5 u2 d3 d3 u4 d5", "P(u2,d3) P(u4,d5) ", 3, 0, 1},
      {"duplicate up ramp replaces the pending one", "h5 u2 u2 d3", "P(u2,d3) ", 1, 0, 1},
      {"65535 is discarded first", "h5 u2 u65535 d3", "P(u2,d3) ", 1, 0, 0},
      {"segment 2 without a gap is dropped", "h5 u2 d3 x4 u6", "P(u2,d3) ", 3, 1, 0},
      {"segment 2 after a gap is an up ramp", "h5 u2 d3 x5 d6", "P(u2,d3) P(u5,d6) ", 3, 1, 0},
      {"end of frame at the last ramp", "h5 u1020 d1021 u1022 d1023 u0 d1",
       "P(u1020,d1021) P(u1022,d1023) E5 P(u0,d1) ", 5, 0, 0},
      {"last ramp lost: rollover", "h5 u1020 d1021 u1022 u0 d1", "P(u1020,d1021) E5 P(u0,d1) ", 4,
       1, 0},
      {"last pair lost", "h5 u1018 d1019 u0 d1", "P(u1018,d1019) E5 D2 P(u0,d1) ", 3, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sequencer for each case, so counts and pending ramps do not carry over.
    Driver d{.state = state_with(1024)};
    EXPECT_EQ(d.feed(c.input), c.output);
    auto r = d.seq.drops_report();
    EXPECT_EQ(r.received, c.received);
    EXPECT_EQ(r.dropped, c.dropped);
    EXPECT_EQ(r.duplicates, c.duplicates);
  }
}

// A ramp overtaken on the way by a later one arrives a little behind it: it is counted late (and
// no longer dropped), it is not paired, and it ends no frame. Further back than the window it is
// a new frame, as before.
TEST(PeakSequencer, LateRampsNeitherPairNorEndFrames) {
  struct Case {
    std::string name;
    std::string input;
    std::string output;
    uint64_t received, dropped, duplicates, late;
  };
  // In the first case d11 arrives with 10 missing, which counts one drop; when u10 turns up, that
  // drop is taken back and late becomes 1. Late ramps are not part of received: six ramps were
  // fed, less the starting one and the late one, which leaves 4. In the last case 101 to 36 is 65
  // back, so 102 to 1023 and 0 to 35 are missing: 922 + 36 = 958 ramps, or 479 pairs.
  std::vector<Case> cases = {
      {"up ramp overtaken by its down ramp", "h5 u8 d9 d11 u10 u12 d13",
       "P(u8,d9) P(-,d11) P(u12,d13) ", 4, 0, 0, 1},
      {"down ramp overtaken by the next up ramp", "h5 u8 d9 u10 u12 d11 d13",
       "P(u8,d9) P(u10,-) P(u12,d13) ", 4, 0, 0, 1},
      {"overtaken by five", "h5 u8 d9 d11 u12 d13 u14 d15 u10",
       "P(u8,d9) P(-,d11) P(u12,d13) P(u14,d15) ", 6, 0, 0, 1},
      {"two late ramps in one gap", "h5 u8 d9 u12 d13 d11 u10 u14 d15",
       "P(u8,d9) D1 P(u12,d13) P(u14,d15) ", 5, 0, 0, 2},
      {"last ramp of a frame after the next frame's first",
       "h5 u1020@0 d1021@17 u1022@34 u0@68 d1023@51 d1@85", "P(u1020,d1021) E5 P(u0,d1) ", 4, 0, 0,
       1},
      // By count alone the same as the case above; its time stamp says it came later.
      {"a jump of nearly a frame", "h5 u0@0 d1@17 u1022@17374 d1023@17391",
       "P(u0,d1) D510 P(u1022,d1023) E5 ", 3, 1020, 0, 0},
      {"a ramp already here arriving again is a duplicate", "h5 u8 d9 u10 d11 d9 u12 d13",
       "P(u8,d9) P(u10,d11) P(u12,d13) ", 5, 0, 1, 0},
      {"65 back is a new frame", "h5 u100 d101 u36 d37", "P(u100,d101) E5 D479 P(u36,d37) ", 3, 958,
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d{.state = state_with(1024)};
    EXPECT_EQ(d.feed(c.input), c.output);
    // The counter starts at 5 from the heartbeat and moves on by one with the end of a frame, so
    // it must agree with whether an E was rendered.
    EXPECT_EQ(d.seq.frame_counter(), c.output.find('E') == std::string::npos ? 5u : 6u);
    auto r = d.seq.drops_report();
    EXPECT_EQ(r.received, c.received);
    EXPECT_EQ(r.dropped, c.dropped);
    EXPECT_EQ(r.duplicates, c.duplicates);
    EXPECT_EQ(r.late, c.late);
  }
}

// A sensor that pauses and goes on a little behind where it stopped sent that ramp later, not
// earlier: its time stamp tells it from a late one, and it starts a new frame.
TEST(PeakSequencer, ARampBehindButSentLaterIsNotLate) {
  Driver d{.state = state_with(1024)};
  d.feed("h5 u100 d101");
  PeaksMessage after_pause = ramp(96, 0);
  after_pause.set_timestamp(protocol::Timestamp{0, 1});  // one second after the others
  // Ramp 96 is just 5 behind 101, near enough to be late by count. As a new frame it leaves 102 to
  // 1023 and 0 to 95 missing, 922 + 96 = 1018 ramps or 509 pairs. The up ramp itself stays
  // pending, so no P appears.
  EXPECT_EQ(render(d.seq.process(after_pause, d.state, d.params)), "E5 D509 ");
  EXPECT_EQ(d.seq.drops_report().late, 0u);
}

// A heartbeat overtaken by the next one does not resynchronise the frame counter backwards; a
// counter that really went back does.
TEST(PeakSequencer, LateHeartbeatIsIgnored) {
  testing::LogCapture capture;
  Driver d{.state = state_with(1024)};
  // The up ramp pending when the late heartbeat arrives is still paired.
  EXPECT_EQ(d.feed("h5 u0 d1 h7 u2 h6 d3"), "P(u0,d1) P(u2,d3) ");
  EXPECT_TRUE(capture.contains("Late heartbeat for frame 6 (after frame 7) - ignored"));
  EXPECT_FALSE(capture.contains("Heartbeat went backwards"));
  // Neither the jump to 7 nor the late 6 moves the sequencer's own counter while it runs.
  EXPECT_EQ(d.seq.frame_counter(), 5u);
  // One behind the latest heartbeat was taken as late; 3 is four behind 7 and is taken as a real
  // step back. The logged change starts from the sequencer's counter, 5, not from the last
  // heartbeat.
  d.feed("h3");
  EXPECT_TRUE(capture.contains("Heartbeat went backwards. Resyncing frame_index 5 -> 3"));
}

TEST(PeakSequencer, FullFrameOfTenTwentyFourRamps) {
  Driver d{.state = state_with(1024)};
  d.feed("h7");
  size_t pairs = 0;
  std::string last;
  for (uint16_t r = 0; r < 1024; ++r) {
    StreamItems items = d.seq.process(ramp(r, r % 2), d.state, d.params);
    for (const auto& item : items) pairs += std::holds_alternative<PeakPairBlock>(item);
    // Overwritten on each pass, so after the loop it holds what ramp 1023 alone produced: the last
    // pair and the end of frame must come from the same call.
    last = render(items);
  }
  EXPECT_EQ(pairs, 512u);
  EXPECT_EQ(last, "P(u1022,d1023) E7 ");
  EXPECT_EQ(d.feed("u0 d1"), "P(u0,d1) ");  // no second end of frame
  EXPECT_EQ(d.seq.frame_counter(), 8u);
  EXPECT_EQ(d.seq.drops_report().dropped, 0u);
}

TEST(PeakSequencer, HeartbeatResynchronisation) {
  testing::LogCapture capture;
  Driver d{.state = state_with(1024, SdlState::Idle)};
  // Ramp 2 is left pending on purpose, so that the change to PointCloud below has something to
  // discard.
  d.feed("h10 u2");
  EXPECT_TRUE(capture.contains("Received first heartbeat - starting point processing"));
  d.feed("h10");
  EXPECT_TRUE(capture.contains("Received duplicate heartbeat for frame 10"));

  // Entering PointCloud synchronises: the pending up ramp is dropped, the counter takes F.
  d.state.sdl.state = SdlState::PointCloud;
  // With ramp 2 discarded, d3 is a lone down ramp right after synchronising and yields nothing;
  // pairing resumes at u4.
  EXPECT_EQ(d.feed("h11 d3 u4 d5"), "P(u4,d5) ");
  EXPECT_EQ(d.seq.frame_counter(), 11u);

  // Heartbeats 12 and 13 are skipped, hence 2 missed. The mismatch with the sequencer's counter is
  // logged but not corrected.
  d.feed("h14");
  EXPECT_TRUE(capture.contains("Missed 2 heartbeat(s): expected frame 12, got 14"));
  EXPECT_TRUE(
      capture.contains("Frame count mismatch in latest heartbeat: frame_index=11, "
                       "hb_frame=14"));
  EXPECT_EQ(d.seq.frame_counter(), 11u);  // kept while running

  d.feed("u6 h3");
  EXPECT_TRUE(capture.contains("Heartbeat went backwards. Resyncing frame_index 11 -> 3"));
  EXPECT_EQ(d.seq.frame_counter(), 3u);
  EXPECT_EQ(d.feed("d7"), "");  // the pending up ramp went with the resync

  // Outside PointCloud a repeated heartbeat number is normal, so the message differs from the
  // plain duplicate one checked earlier.
  d.state.sdl.state = SdlState::Standby;
  d.feed("h3");
  EXPECT_TRUE(
      capture.contains("Duplicate heartbeat for frame 3 in Standby (frame counter not "
                       "running - expected)"));
}

TEST(PeakSequencer, LinescanStartupAndAzimuthColumns) {
  Driver linescan{.state = state_with(64, SdlState::PointCloud, 900.0f, 0.0f)};
  linescan.feed("h1");
  // The two pairs sit on either side of the startup limit: 30 and 31 are marked as startup, 32 and
  // 33 are valid.
  for (uint16_t r : std::initializer_list<uint16_t>{30, 32}) {
    linescan.seq.process(ramp(r, 0), linescan.state, linescan.params);
    StreamItems items = linescan.seq.process(ramp(r + 1, 1), linescan.state, linescan.params);
    // A pair comes out with its down ramp, so the result of the up ramp's call is ignored.
    // std::get throws if the first item is of another kind.
    const auto& block = std::get<PeakPairBlock>(items[0]);
    for (const ProcessedPeak& p : block.peaks) {
      EXPECT_EQ(p.status, r < 32 ? status::kLinescanStartup : status::kValid) << r;
    }
  }

  Driver d{.state = state_with(1024)};
  d.feed("h1");
  // The toggle reverses the column order. 512 pairs at 16 per column make 32 columns: pair 511
  // falls in 511 / 16 = 31, or in 31 - 31 = 0 with the toggle set, while its elevation base stays
  // 2 * 15 = 30.
  for (uint8_t toggle : std::initializer_list<uint8_t>{0, 1}) {
    d.seq.process(ramp(0, 0, toggle), d.state, d.params);
    auto first = d.seq.process(ramp(1, 1, toggle), d.state, d.params);
    d.seq.process(ramp(1022, 0, toggle), d.state, d.params);
    auto last = d.seq.process(ramp(1023, 1, toggle), d.state, d.params);
    EXPECT_EQ(std::get<PeakPairBlock>(first[0]).azimuth_index, toggle ? 31 : 0);
    EXPECT_EQ(std::get<PeakPairBlock>(last[0]).azimuth_index, toggle ? 0 : 31);
    EXPECT_EQ(std::get<PeakPairBlock>(last[0]).elevation_base, 2 * (511 % 16));
  }
}

TEST(PeakSequencer, SteadyStateDoesNotAllocate) {
  Driver d{.state = state_with(1024)};
  // Run before counting starts, so that anything the sequencer sets up on its first heartbeat and
  // first pair is left out.
  d.feed("h1 u0 d1");
  std::vector<PeaksMessage> stream;
  for (uint16_t r = 2; r < 1024; ++r) stream.push_back(ramp(r, r % 2));
  size_t items = 0;
  // Must be created after the stream is filled, since growing that vector allocates too.
  testing::AllocationCounter allocations;
  for (const PeaksMessage& m : stream) items += d.seq.process(m, d.state, d.params).size();
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(items, 512u);  // 511 pairs and the end of frame
}

TEST(PeakSequencer, DropsReportSummary) {
  testing::LogCapture capture;
  {
    // The report is logged when the sequencer is destroyed, so the Driver lives in an inner scope
    // while the capture outlasts it.
    Driver d{.state = state_with(1024)};
    d.feed("h1 u0 d1 u2 d3 d3 u8 d9");
  }
  EXPECT_TRUE(capture.contains("PeakSequencer shutting down"));
  EXPECT_TRUE(capture.contains("Total received ramps: 5"));
  // Ramps 4 to 7 are missing between d3 and u8. The total is received plus dropped, 5 + 4 = 9,
  // without the duplicate; the trailing digits of the percentage come from single precision.
  EXPECT_TRUE(capture.contains("Dropped ramps detected: 4 / 9 [44.444446564%]"));
  EXPECT_TRUE(capture.contains("Duplicate ramps: 1"));
  EXPECT_TRUE(capture.contains("No late ramps"));
}

TEST(CountDropsWithMax, WrapsAtTheGivenMaximum) {
  struct Case {
    uint16_t previous, current;
    // Empty for equal values, which mean a duplicate rather than a gap of zero; not looked at when
    // an error text is given.
    std::optional<uint16_t> count;
    std::string error;
  };
  // The maximum is itself a valid value, so 100 to 0 has no gap, and 98 to 1 skips 99, 100 and 0,
  // which makes 3.
  for (const Case& c :
       std::vector<Case>{{5, 9, 3, ""},
                         {100, 0, 0, ""},
                         {98, 1, 3, ""},
                         {7, 7, std::nullopt, ""},
                         {101, 5, std::nullopt, "previous value 101 exceeds max 100"},
                         {5, 101, std::nullopt, "current value 101 exceeds max 100"}}) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.previous, c.current));
    auto r = count_drops_with_max(c.previous, c.current, 100);
    if (!c.error.empty()) {
      // Asserted rather than expected, because the error is read on the next line and exists only
      // if the call failed.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.count);
    }
  }
  // sequence_gap takes no maximum and wraps over the full 16 bits, so 65535 and 0 are neighbours.
  EXPECT_EQ(sequence_gap(65535, 0), 0);
  EXPECT_EQ(sequence_gap(10, 13), 2);
  EXPECT_EQ(sequence_gap(10, 10), std::nullopt);
}

}  // namespace
}  // namespace orvane::pipeline
