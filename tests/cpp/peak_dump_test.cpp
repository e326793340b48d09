// The peak dump: tee → bounded channel → writer thread → CSV, from frame boundary to frame
// boundary, with its limits, stop requests, backpressure and completeness report.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "peakdump/peak_dump_session.h"
#include "peakdump/peaks_dumper.h"
#include "pipeline/peak_dump_tee.h"
#include "recording_test_util.h"
#include "sensor/sensor_state.h"
#include "support/log_capture.h"

namespace orvane::peakdump {
namespace {

using namespace std::chrono_literals;
using pipeline::PeakDumpControl;
using pipeline::PeakDumpTee;
using pipeline::ReceiverBatch;
using recording::test_util::TempDir;

// Eight channels are filled, so one message becomes eight CSV rows. Values differ by channel and
// ramp so that swapped columns or channels show up: channel 7 of ramp 1 holds 3007, 701,
// 4000000000, 70007 and 5. The negative encoder count and the value above the signed 32-bit range
// check that signs and widths survive. Messages share one timestamp unless a test passes its own
// nanoseconds.
protocol::PeaksMessage peaks(uint16_t ramp, uint32_t nanoseconds = 123'456'789) {
  protocol::PeaksMessage m;
  m.set_timestamp({nanoseconds, 1'700'000'000});
  m.set_ramp_count(ramp);
  m.set_laser_waveform_segment(static_cast<uint8_t>(ramp & 1));
  m.set_mirror_encoder_count_latched(-1200);
  m.set_switch_setting(3);
  m.set_frame_start_toggle(1);
  for (size_t c = 0; c < 8; ++c) {
    m.set_peak(c, {static_cast<uint16_t>(3000 + c), static_cast<uint16_t>(100 * c + ramp),
                   4'000'000'000u, static_cast<uint32_t>(70'000 + c), 5});
  }
  return m;
}

// A heartbeat at 10 fps and 45°, so that the frame's ramp count maximum is known.
sensor::SensorStateRawV1 heartbeat(uint64_t frame = 1) {
  sensor::SensorStateRawV1 raw;
  raw.sdl.bytes = {3, 7, 20, 0xC2, 0x01, 0, 0, 60, 2};
  raw.total_frame_count = frame;
  raw.heartbeat_frame_counter = frame;
  return raw;
}

// Both ends are inclusive. The counter is wider than the ramp type because a 16-bit counter could
// never pass a last value of 65535 and would loop forever.
ReceiverBatch ramps(uint16_t first, uint16_t last) {
  ReceiverBatch b;
  for (uint32_t r = first; r <= last; ++r) b.emplace_back(peaks(static_cast<uint16_t>(r)));
  return b;
}

// A file that can't be opened yields an empty vector rather than a failure, so callers check the
// size before they index into the result.
std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The ramp_count column (7th) of every data row.
std::vector<int> ramp_column(const std::vector<std::string>& lines) {
  std::vector<int> out;
  // Starts at 1 to skip the header line.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::stringstream ss(lines[i]);
    std::string field;
    // Each read overwrites the field, so after seven reads it holds the seventh column.
    for (int col = 0; col < 7; ++col) std::getline(ss, field, ',');
    out.push_back(std::stoi(field));
  }
  return out;
}

// A session fed through the real control and tee from the test thread (standing in for the
// pipeline task).
struct Dump {
  explicit Dump(std::optional<uint64_t> max_frames = {}, std::optional<uint64_t> max_peaks = {}) {
    // The false argument keeps the file name as given, without a stamp. Installing the sink in the
    // control is what lets the tee find it when the next batch is forwarded.
    auto s = PeakDumpSession::start(dir / "peaks.csv", false, max_frames, max_peaks);
    EXPECT_TRUE(s) << s.error().message();
    session = std::move(*s);
    control->install(*session->take_sink());
  }
  void feed(const ReceiverBatch& b) { tee.forward(b); }
  // Waits until the writer has handled everything fed so far (a stop request applies to the
  // messages handled after it).
  void drain() {
    // Both counters are in messages, and batches refused by a full channel are not in the
    // forwarded count, so the two can meet. The finished check is needed because a writer that has
    // reached its limit leaves later messages unhandled. On timeout the loop just returns and
    // leaves the failure to the caller's own checks.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (session->messages_handled() < tee.forwarded() && !session->is_finished() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  // Draining first makes the outcome repeatable: otherwise the writer could see the stop before
  // the fed heartbeat and end with only a header.
  void stop() {
    drain();
    session->request_stop();
  }
  std::vector<std::string> finish() {
    stop();
    feed({heartbeat(99)});  // a boundary, in case the writer is mid-frame
    EXPECT_TRUE(session->wait_finished(3s));
    return read_lines(session->path());
  }

  // Declaration order matters. The tee is built from the control, so the control must come first;
  // and since members are destroyed in reverse, the session goes before the directory it writes
  // into.
  TempDir dir;
  std::shared_ptr<PeakDumpControl> control = std::make_shared<PeakDumpControl>();
  PeakDumpTee tee{control};
  std::unique_ptr<PeakDumpSession> session;
};

TEST(PeakDump, RowsCarryEveryFieldOfTheMessage) {
  Dump d;
  d.feed({peaks(9)});  // before the first boundary: not written
  d.feed({heartbeat(), peaks(0), peaks(1)});
  auto lines = d.finish();
  // One header plus two messages of eight rows; ramp 9 adds nothing.
  ASSERT_EQ(lines.size(), 1u + 16u);
  EXPECT_EQ(lines[0], kPeakDumpCsvHeader);
  EXPECT_EQ(lines[1], "0,1700000000,123456789,1,0,3,0,-1200,0,3000,0,4000000000,70000,5");
  // The first column numbers rows across messages: channel 7 of the second message is 1 * 8 + 7 =
  // 15. Its third peak value from the left after the channel, 701, is 100 * 7 + 1.
  EXPECT_EQ(lines[16], "15,1700000000,123456789,1,1,3,1,-1200,7,3007,701,4000000000,70007,5");
  EXPECT_EQ(d.session->report()->rows_written, 16u);
}

TEST(PeakDump, StartsAndEndsOnFrameBoundaries) {
  struct Case {
    const char* name;
    std::optional<uint64_t> max_frames, max_peaks;
    std::vector<ReceiverBatch> input;
    std::vector<int> expected_ramps;  // ramp_count of every row
  };
  // Repeats each ramp eight times, once per channel, to match the rows of one message.
  auto rows_of = [](std::vector<int> ramps_written) {
    std::vector<int> out;
    for (int r : ramps_written) out.insert(out.end(), 8, r);
    return out;
  };
  // The input begins mid-frame, so ramps 5 and 6 must never reach the file; the first heartbeat
  // opens the first full frame and the third closes the second one.
  const std::vector<ReceiverBatch> two_frames = {ramps(5, 6),    {heartbeat(1)}, ramps(0, 3),
                                                 {heartbeat(2)}, ramps(0, 2),    {heartbeat(3)}};
  // The peak limit counts rows but never splits a message: with a limit of 9, ramp 0 brings the
  // total to 8, still short, so ramp 1 is written whole and the file ends at 16. In the last case
  // 11 to 0 opens the frame and 2 to 0 closes it, with no heartbeat at all.
  const Case cases[] = {
      {"max_frames 0: header only", 0, {}, two_frames, {}},
      {"max_frames 1: the ramps between two boundaries", 1, {}, two_frames, rows_of({0, 1, 2, 3})},
      {"max_frames 2", 2, {}, two_frames, rows_of({0, 1, 2, 3, 0, 1, 2})},
      {"max_peaks 1: one message", {}, 1, two_frames, rows_of({0})},
      {"max_peaks 9: two messages", {}, 9, two_frames, rows_of({0, 1})},
      {"a falling ramp count is a boundary too",
       1,
       {},
       {ramps(10, 11), ramps(0, 2), ramps(0, 1)},
       rows_of({0, 1, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dump d(c.max_frames, c.max_peaks);
    for (const ReceiverBatch& b : c.input) d.feed(b);
    ASSERT_TRUE(d.session->wait_finished(3s));  // every case ends on its own
    auto lines = read_lines(d.session->path());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], kPeakDumpCsvHeader);
    EXPECT_EQ(ramp_column(lines), c.expected_ramps);
  }
}

TEST(PeakDump, StopRequests) {
  {
    SCOPED_TRACE("stop before any boundary: header only");
    testing::LogCapture logs;
    Dump d;
    d.feed(ramps(5, 7));
    d.stop();
    // Ramps 8 and 9 continue upwards from 7, so they are no boundary; the heartbeat after them is
    // one, yet with the stop pending it must not open a frame.
    d.feed(ramps(8, 9));
    d.feed({heartbeat(), peaks(0)});
    ASSERT_TRUE(d.session->wait_finished(3s));
    EXPECT_EQ(read_lines(d.session->path()).size(), 1u);
    EXPECT_TRUE(logs.contains("Stop requested before the first frame boundary"));
  }
  {
    SCOPED_TRACE("stop while writing: the frame is completed");
    Dump d;
    d.feed({heartbeat(), peaks(0), peaks(1)});
    d.stop();
    // The loop lasts at least 300 ms, while each pause has to stay shorter than the writer's wait
    // for missing data, or the frame would be cut off early.
    for (uint16_t r = 2; r < 32; ++r) {  // data keeps flowing: the writer waits for the boundary
      d.feed({peaks(r)});
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(d.session->is_finished());
    d.feed({heartbeat(2), peaks(0)});
    ASSERT_TRUE(d.session->wait_finished(3s));
    // Ramps 0 to 31 give 256 rows. The ramp 0 sent after the second heartbeat belongs to the next
    // frame; including it would give 264.
    EXPECT_EQ(ramp_column(read_lines(d.session->path())).size(), 32u * 8u);
  }
  {
    SCOPED_TRACE("stop with no data flowing");
    testing::LogCapture logs;
    Dump d;
    d.feed({heartbeat(), peaks(0)});
    d.stop();
    // No boundary follows and the channel stays open, so only the writer's own wait for data can
    // end this session.
    ASSERT_TRUE(d.session->wait_finished(3s));
    EXPECT_EQ(read_lines(d.session->path()).size(), 9u);
    EXPECT_TRUE(logs.contains("Stop requested with no data flowing"));
    EXPECT_TRUE(logs.contains("Peak dump finished: 8 peaks written"));
  }
}

TEST(PeakDump, ClosedSinkEndsTheWriterAndTheTeeLetsGo) {
  testing::LogCapture logs;
  Dump d;
  d.feed({heartbeat(), peaks(0), peaks(1)});
  // The swap takes effect at the next forward, not here. Ramp 2 therefore goes to the new channel,
  // which is why the old session reports three messages and the file holds only ramps 0 and 1.
  d.control->install(pipeline::make_peak_dump_channel(asio::system_executor()).first);
  d.feed({peaks(2)});  // the tee closes the session's sink and takes the new one
  ASSERT_TRUE(d.session->wait_finished(3s));
  EXPECT_TRUE(logs.contains("Channel closed, finishing up..."));
  EXPECT_TRUE(logs.contains("peak dump session ended: 3 messages forwarded, none dropped"));
  EXPECT_EQ(read_lines(d.session->path()).size(), 1u + 16u);
}

TEST(PeakDump, GapsAndRepeatsAreReported) {
  struct Case {
    const char* name;
    ReceiverBatch frame;
    uint64_t discontinuities, missing, duplicates, late = 0, frames = 1;
  };
  const uint32_t ppf = sensor::SensorState::from_raw(heartbeat()).peaks_per_frame;
  // With fewer than two ramps per frame, the maximum minus one used in the cases would wrap round
  // to 65535.
  ASSERT_GE(ppf, 2u);
  const auto max = static_cast<uint16_t>(ppf - 1);
  sensor::SensorStateRawV1 no_max = heartbeat();
  no_max.sdl.bytes = {};  // peaks_per_frame 0: no usable maximum
  // In the second case 1 to 3 misses one ramp and 3 to 7 misses three: two discontinuities, four
  // missing, and the repeated 3 is a duplicate. In the wrap case the maximum and 0 are missing,
  // yet that is one discontinuity. A late ramp lowers the missing count again but leaves the
  // discontinuity standing. In the last case the late message carries an earlier timestamp than
  // its neighbours, and ramp 1 still follows on from 0.
  const Case cases[] = {
      {"in order", {heartbeat(), peaks(0), peaks(1), peaks(2)}, 0, 0, 0},
      {"gaps and a repeat",
       {heartbeat(), peaks(0), peaks(1), peaks(3), peaks(3), peaks(7)},
       2,
       4,
       1},
      {"wrap after the frame's maximum",
       {heartbeat(), peaks(static_cast<uint16_t>(max - 1)), peaks(1)},
       1,
       2,
       0,
       0,
       2},
      {"beyond the maximum: not counted",
       {heartbeat(), peaks(0), peaks(static_cast<uint16_t>(max + 5))},
       0,
       0,
       0},
      {"no maximum: a fall counts the ramps from 0", {no_max, peaks(500), peaks(3)}, 1, 3, 0, 0, 2},
      // Written where it arrived; no longer missing, and no frame boundary.
      {"a late ramp", {heartbeat(), peaks(0), peaks(2), peaks(1), peaks(3)}, 1, 0, 0, 1},
      {"a late ramp after the next frame's first",
       {heartbeat(), peaks(static_cast<uint16_t>(max - 1)), peaks(0), peaks(max, 1000), peaks(1)},
       1,
       0,
       0,
       1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dump d;
    d.feed(c.frame);
    // No closing heartbeat is sent, so the session ends through the wait for data.
    d.stop();
    ASSERT_TRUE(d.session->wait_finished(3s));
    auto r = *d.session->report();
    EXPECT_EQ(r.ramp_discontinuities, c.discontinuities);
    EXPECT_EQ(r.missing_ramps, c.missing);
    EXPECT_EQ(r.duplicate_ramps, c.duplicates);
    EXPECT_EQ(r.late_ramps, c.late);
    EXPECT_EQ(r.frames, c.frames);
  }
}

TEST(PeakDump, FullChannelDropsWholeBatchesWarnsOncePerEpisodeAndShowsTheGap) {
  testing::LogCapture logs;
  TempDir dir;
  auto file = recording::FileWriter::create_new(dir / "gap.csv");
  ASSERT_TRUE(file);
  asio::io_context io;
  // Room for three batches, not messages: the first batch below holds two messages in one slot, so
  // four messages fit. The writer is started only later, which makes the overflow certain.
  auto [sink, receiver] = pipeline::make_peak_dump_channel(io.get_executor(), nullptr, 3);
  auto control = std::make_shared<PeakDumpControl>();
  control->install(std::move(sink));
  PeakDumpTee tee(control);

  tee.forward({heartbeat(), peaks(0)});
  tee.forward({peaks(1)});
  tee.forward({peaks(2)});
  tee.forward({peaks(3)});  // full
  tee.forward({peaks(4)});  // full, silently
  EXPECT_EQ(tee.forwarded(), 4u);
  EXPECT_EQ(tee.dropped(), 2u);
  EXPECT_EQ(logs.count("peak-dump sink full"), 1u);

  std::atomic<bool> stop{false};
  PeaksDumper dumper(std::move(*file), {}, {}, stop);
  std::thread writer([&] { EXPECT_TRUE(dumper.run(receiver, io)); });
  // Once the writer drained the queue the next batch is accepted again.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  // Refused attempts raise the dropped count by an unknown number, so the closing summary is
  // checked without that figure. The loop stops at the first accepted batch, so ramp 5 is written
  // just once.
  while (tee.forwarded() == 4 && std::chrono::steady_clock::now() < deadline) {
    tee.forward({peaks(5)});
    std::this_thread::sleep_for(1ms);
  }
  // Let the writer empty the queue, or (on a slow machine) the closing heartbeat could meet it
  // full and start a second episode.
  while (receiver.channel().ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // The stop must be set before the heartbeat is sent; in the other order the writer could take
  // the heartbeat as the start of another frame and keep waiting.
  stop = true;
  tee.forward({heartbeat(2)});
  // The report is filled on the writer thread, so it is read only after the join.
  writer.join();
  EXPECT_EQ(logs.count("peak-dump sink full"), 1u);
  EXPECT_EQ(dumper.report().ramp_discontinuities, 1u);
  EXPECT_EQ(dumper.report().missing_ramps, 2u);  // ramps 3 and 4
  EXPECT_EQ(ramp_column(read_lines(dir / "gap.csv")),
            (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                              2, 2, 2, 2, 2, 2, 2, 2, 5, 5, 5, 5, 5, 5, 5, 5}));
  EXPECT_TRUE(logs.contains("at least 2 ramps MISSING from the file"));

  // The writer closed its end: the tee ends the session with its summary.
  tee.forward({peaks(6)});
  // The six forwarded messages are the first four, ramp 5 and the second heartbeat; ramp 6 found
  // the channel closed and isn't counted.
  EXPECT_FALSE(tee.has_sink());
  EXPECT_TRUE(logs.contains("peak dump session ended: 6 messages forwarded, "));
  EXPECT_TRUE(logs.contains("DROPPED to backpressure"));
}

TEST(PeakDump, NeverOverwritesAndStampsNamesOnRequest) {
  TempDir dir;
  auto first = PeakDumpSession::start(dir / "d.csv", false, {}, {});
  ASSERT_TRUE(first);
  auto second = PeakDumpSession::start(dir / "d.csv", false, {}, {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("already exists"), std::string::npos);

  // The test never creates the subdirectory, so a successful start shows that missing parents are
  // made.
  auto stamped = PeakDumpSession::start(dir / "sub" / "d.csv", true, {}, {});
  ASSERT_TRUE(stamped) << stamped.error().message();
  const std::string name = (*stamped)->path().filename().string();
  // The prefix and extension take 6 of the 21 characters, leaving 15 for the stamp.
  EXPECT_TRUE(name.starts_with("d_") && name.ends_with(".csv") && name.size() == 21) << name;
  EXPECT_EQ(optional_limit_text(5), "Some(5)");
  EXPECT_EQ(optional_limit_text(std::nullopt), "None");
}

}  // namespace
}  // namespace orvane::peakdump
