// Replaying captures of the emulator's stream through the whole pipeline.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "capture/capture_recorder.h"
#include "capture/pcapng.h"
#include "capture/replay_source.h"
#include "client/capture_replay.h"
#include "orvane/orvane.h"
#include "protocol/packet.h"
#include "sim/sensor_model.h"

namespace orvane::client {
using capture::PcapngEncoder;
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kEpochNs = 1'700'000'000'000'000'000;

struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& name)
      : path(std::filesystem::temp_directory_path() /
             (name + "_" + std::to_string(::getpid()) + ".pcapng")) {}
  ~TempFile() { std::filesystem::remove(path); }
  void write(const Bytes& b) const {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
};

struct Synthesized {
  Bytes capture;
  uint64_t peaks_left_out = 0;
};

// The emulator's room scene in PointCloud for `frames` frames, as a capture; every
// `drop_every`-th peaks datagram is left out (0: none), as a lossy network would.
Synthesized synthesize(int frames, int drop_every = 0) {
  sim::HalvexSimConfig sc;
  sc.initial_state = protocol::SdlState::PointCloud;
  sim::SensorModel model(sc, kEpochNs);
  Synthesized s;
  PcapngEncoder::section_header(s.capture, "test", "", {});
  PcapngEncoder::interface_description(s.capture, "");
  std::vector<sim::OutDatagram> out;
  int heartbeats = 0;
  uint64_t peaks = 0;
  for (int64_t until = 1'000'000;; until += 1'000'000) {
    out.clear();
    model.generate(until, 1 << 20, out);
    for (const auto& d : out) {
      if (d.stream == sim::StreamKind::Heartbeat && ++heartbeats > frames) return s;
      if (d.stream == sim::StreamKind::Peaks && drop_every && ++peaks % drop_every == 0) {
        ++s.peaks_left_out;
        continue;
      }
      PcapngEncoder::datagram(s.capture, kEpochNs + until, {0x7F000001, 5000}, {0x7F000001, 6000},
                              d.data());
    }
  }
}

// FNV-1a of every frame's serialised bytes.
struct Hashed {
  uint64_t hash = 14695981039346656037ull;
  uint64_t frames = 0;
  uint64_t valid_points = 0;
};

Result<ReplaySummary> replay(const std::filesystem::path& file, const config::HalvexConfig& c,
                             Hashed& h, ReplayOptions options = {}) {
  std::vector<uint8_t> bytes(16 << 20);
  return replay_capture(file, c, options, [&](const pipeline::SharedFrame& f) {
    auto n = f->serialize_to_buffer(bytes);
    EXPECT_TRUE(n);
    for (size_t i = 0; n && i < *n; ++i) h.hash = (h.hash ^ bytes[i]) * 1099511628211ull;
    ++h.frames;
    h.valid_points += f->n_valid_points();
    return true;
  });
}

TEST(CaptureReplay, TheSameCaptureAndSettingsGiveTheSameFramesAndASettingChangesThem) {
  TempFile file("orvane_replay_same");
  file.write(synthesize(8).capture);
  config::HalvexConfig c;
  Hashed a, b, narrowed;
  auto ra = replay(file.path, c, a);
  auto rb = replay(file.path, c, b);
  ASSERT_TRUE(ra) << ra.error().chain();
  ASSERT_TRUE(rb) << rb.error().chain();
  EXPECT_GE(a.frames, 6u);
  EXPECT_GT(a.valid_points, 1000u);
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_EQ(a.hash, b.hash);
  EXPECT_EQ(ra->frames, a.frames);
  EXPECT_EQ(ra->receiver.peaks_udp_drops, 0u);
  EXPECT_FALSE(ra->damage);

  // Keeping only points nearer than 3 m leaves fewer valid points in the same frames.
  ASSERT_TRUE(c.set_by_key("bounds.range_max", "3.0"));
  auto rn = replay(file.path, c, narrowed);
  ASSERT_TRUE(rn) << rn.error().chain();
  EXPECT_EQ(narrowed.frames, a.frames);
  EXPECT_NE(narrowed.hash, a.hash);
  EXPECT_LT(narrowed.valid_points, a.valid_points);
}

TEST(CaptureReplay, CountsTheLossTheLiveReceiverWouldHaveCounted) {
  TempFile file("orvane_replay_loss");
  auto s = synthesize(5, 97);
  file.write(s.capture);
  Hashed h;
  auto r = replay(file.path, config::HalvexConfig{}, h);
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_GT(s.peaks_left_out, 10u);
  EXPECT_EQ(r->receiver.peaks_udp_drops, s.peaks_left_out);
  EXPECT_EQ(r->receiver.heartbeat_udp_drops, 0u);
  EXPECT_EQ(r->receiver.peaks_duplicates, 0u);
}

TEST(CaptureReplay, DamageStopsTheReplayAfterEveryFrameBeforeIt) {
  TempFile whole("orvane_replay_whole"), cut("orvane_replay_cut");
  Bytes bytes = synthesize(8).capture;
  whole.write(bytes);
  bytes.resize(bytes.size() * 3 / 4 + 3);
  cut.write(bytes);
  Hashed all, part;
  auto r_all = replay(whole.path, config::HalvexConfig{}, all);
  auto r_part = replay(cut.path, config::HalvexConfig{}, part);
  ASSERT_TRUE(r_all);
  ASSERT_TRUE(r_part) << r_part.error().chain();
  ASSERT_TRUE(r_part->damage);
  EXPECT_NE(r_part->damage->message().find("damaged at byte"), std::string::npos);
  EXPECT_GE(part.frames, all.frames / 2);
  EXPECT_LT(part.frames, all.frames);
}

TEST(CaptureReplay, PacedReplayFollowsTheCapturesTimeAndLoops) {
  TempFile file("orvane_replay_paced");
  file.write(synthesize(4).capture);
  Hashed h;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = replay(file.path, config::HalvexConfig{}, h, {.rate = 4.0, .loop = false});
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(r) << r.error().chain();
  // Four frames at 10 fps are about 0.3 s of stream between the first and the last datagram:
  // at four times their pace at least 0.07 s. (A lower bound: a loaded machine only adds.)
  EXPECT_GE(elapsed, 0.07);

  // Looping, with the sensor's own time stamps and re-stamped: stopped by the handler after
  // three passes' worth of frames. Whole frames loop, so the seams look like the next frame of a
  // running sensor: nothing is counted lost, restarted or held back, and frame indices and time
  // stamps keep growing.
  for (const bool restamp : {false, true}) {
    SCOPED_TRACE(restamp ? "re-stamped" : "the sensor's stamps");
    uint64_t frames = 0, last_index = 0;
    int64_t last_stamp = 0;
    bool increasing = true;
    auto looped = replay_capture(
        file.path, config::HalvexConfig{}, {.loop = true, .restamp = restamp},
        [&](const pipeline::SharedFrame& f) {
          int64_t t = f->header.timestamp_seconds * 1'000'000'000 + f->header.timestamp_nanoseconds;
          increasing =
              increasing && t > last_stamp && (frames == 0 || f->header.frame_index > last_index);
          last_stamp = t;
          last_index = f->header.frame_index;
          return ++frames < 3 * h.frames;
        });
    ASSERT_TRUE(looped) << looped.error().chain();
    EXPECT_TRUE(looped->stopped);
    EXPECT_GE(looped->passes, 2u);
    EXPECT_TRUE(increasing);
    EXPECT_EQ(looped->receiver.peaks_udp_drops, 0u);
    EXPECT_EQ(looped->receiver.heartbeat_udp_drops, 0u);
    EXPECT_EQ(looped->receiver.sensor_restarts, 0u);
    EXPECT_EQ(looped->receiver.implausible_heartbeats, 0u);
    EXPECT_EQ(looped->receiver.crc_mismatches, 0u);
    EXPECT_EQ(looped->sequencer.dropped, 0u);
  }
}

TEST(CaptureReplay, AReplayOnItsOwnThreadHandsOverTheSameFramesWithoutDropping) {
  TempFile file("orvane_replay_thread");
  file.write(synthesize(8).capture);
  Hashed direct;
  ASSERT_TRUE(replay(file.path, config::HalvexConfig{}, direct));

  // A caller slower than the replay: the queue of two makes the replay wait, never drop.
  auto replayer = CaptureReplayer::start(file.path, config::HalvexConfig{}, {}, 2);
  ASSERT_TRUE(replayer) << replayer.error().chain();
  Hashed threaded;
  std::vector<uint8_t> bytes(16 << 20);
  while (!(*replayer)->finished()) {
    auto f = (*replayer)->next_frame(std::chrono::milliseconds(100));
    if (!f) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto n = (*f)->serialize_to_buffer(bytes);
    ASSERT_TRUE(n);
    for (size_t i = 0; i < *n; ++i) threaded.hash = (threaded.hash ^ bytes[i]) * 1099511628211ull;
    ++threaded.frames;
  }
  EXPECT_EQ(threaded.frames, direct.frames);
  EXPECT_EQ(threaded.hash, direct.hash);
  auto summary = (*replayer)->summary();
  ASSERT_TRUE(summary && *summary);
  EXPECT_EQ((*summary)->frames, direct.frames);

  // Stopped early, with frames still queued: it ends, and destruction joins.
  auto early = CaptureReplayer::start(file.path, config::HalvexConfig{}, {.loop = true}, 2);
  ASSERT_TRUE(early);
  ASSERT_TRUE((*early)->next_frame(std::chrono::seconds(10)));
  (*early)->stop();
  while (!(*early)->finished()) (*early)->next_frame(std::chrono::milliseconds(10));
  ASSERT_TRUE((*early)->summary());
  EXPECT_TRUE((*(*early)->summary())->stopped);

  EXPECT_FALSE(CaptureReplayer::start("/nonexistent.pcapng", config::HalvexConfig{}, {}));
}

// The committed fixture: 18 line-scan heartbeats of the emulator's room scene (halvex-sim
// --state pointcloud --fps 900 --hfov 0 --duration 0.02 --write-capture ...). Its frames are
// pinned: a change to any stage that alters a point shows here.
TEST(CaptureReplay, TheCommittedCapturesFramesArePinned) {
  Hashed h;
  auto r = replay(std::filesystem::path(ORVANE_TEST_DATA_DIR) / "room_linescan.pcapng",
                  config::HalvexConfig{}, h);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(h.frames, 17u);
  EXPECT_EQ(h.valid_points, 1836u);
  EXPECT_EQ(r->datagrams, 1129u);
  EXPECT_EQ(fmt::format("{:016x}", h.hash), "60d531f3d6f6efd5");
}

// A client made from a capture, through its C face: it replays the committed capture at the
// capture's pace, hands over its frames as a sensor client would, and says when the capture
// has ended; refusals return null.
TEST(CaptureClient, ReplaysACaptureThroughTheClientFamily) {
  const std::string fixture = std::string(ORVANE_TEST_DATA_DIR) + "/room_linescan.pcapng";
  HalvexConfig* config = halvex_config_new();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(halvex_client_new_from_capture(nullptr, fixture.c_str(), 1, false, false), nullptr);
  EXPECT_EQ(halvex_client_new_from_capture(config, nullptr, 1, false, false), nullptr);
  EXPECT_EQ(halvex_client_new_from_capture(config, "/nonexistent.pcapng", 1, false, false),
            nullptr);
  EXPECT_EQ(halvex_client_new_from_capture(config, fixture.c_str(), -1, false, false), nullptr);
  EXPECT_FALSE(halvex_client_source_finished(nullptr));

  HalvexClient* client = halvex_client_new_from_capture(config, fixture.c_str(), 1, false, false);
  halvex_config_free(config);
  ASSERT_NE(client, nullptr);
  std::vector<uint8_t> buffer(16 << 20);
  EXPECT_EQ(halvex_client_copy_latest_into(client, buffer.data(), buffer.size()), 0);
  ASSERT_TRUE(halvex_client_start(client));
  const auto t0 = std::chrono::steady_clock::now();
  size_t frames = 0;
  while (!halvex_client_source_finished(client) &&
         std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
    frames += halvex_client_receive_into(client, buffer.data(), buffer.size(), 100) > 0 ? 1 : 0;
  }
  while (halvex_client_copy_latest_into(client, buffer.data(), buffer.size()) > 0) ++frames;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(halvex_client_source_finished(client));
  // At the capture's pace its 18 lines take 19 ms; every frame reaches the caller (a frame
  // published before the caller's first call may not).
  EXPECT_GE(elapsed, 0.015);
  EXPECT_GE(frames, 16u);
  EXPECT_LE(frames, 17u);
  EXPECT_TRUE(halvex_client_is_running(client));
  halvex_client_stop(client);
  halvex_client_free(client);
}

// A capture the recorder split into files replays as the unsplit capture does, named by its
// first file; looped, its seams are as clean.
TEST(CaptureReplay, ASplitCaptureReplaysAsOne) {
  TempFile whole("orvane_replay_split_whole");
  const Bytes bytes = synthesize(8).capture;
  whole.write(bytes);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("orvane_replay_split_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    auto recorder = capture::CaptureRecorder::create(
        {.output_path = dir / "run.pcapng", .size_per_file = 1'048'576});
    ASSERT_TRUE(recorder) << recorder.error().chain();
    auto reader = capture::CaptureReader::from_bytes(bytes);
    ASSERT_TRUE(reader);
    for (;;) {
      auto d = reader->next();
      ASSERT_TRUE(d);
      if (!*d) break;
      while (!(*recorder)->offer((*d)->time_ns, (*d)->source, (*d)->destination, (*d)->payload)) {
        std::this_thread::yield();
      }
    }
    auto stats = (*recorder)->finish();
    ASSERT_TRUE(stats);
    ASSERT_GE(stats->files, 3u);
  }
  EXPECT_EQ(capture::ReplaySource::split_series(dir / "run.000.pcapng").size(),
            std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator{}));
  EXPECT_EQ(capture::ReplaySource::split_series(dir / "run.001.pcapng").size() + 1,
            capture::ReplaySource::split_series(dir / "run.000.pcapng").size());

  Hashed a, b;
  ASSERT_TRUE(replay(whole.path, config::HalvexConfig{}, a));
  auto split = replay(dir / "run.000.pcapng", config::HalvexConfig{}, b);
  ASSERT_TRUE(split) << split.error().chain();
  EXPECT_EQ(b.frames, a.frames);
  EXPECT_EQ(b.hash, a.hash);

  uint64_t frames = 0;
  auto looped =
      replay_capture(dir / "run.000.pcapng", config::HalvexConfig{}, {.loop = true},
                     [&](const pipeline::SharedFrame&) { return ++frames < 3 * a.frames; });
  ASSERT_TRUE(looped) << looped.error().chain();
  EXPECT_GE(looped->passes, 2u);
  EXPECT_EQ(looped->receiver.sensor_restarts, 0u);
  EXPECT_EQ(looped->sequencer.dropped, 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::client
