/*
 * Implements the subcommands that talk to a sensor, a capture or the in-process emulator. Each
 * register_ function binds command-line options to a shared option struct, which the returned
 * callback keeps alive and hands to the matching run_ function. Those load the configuration, open
 * the sensor and then either send one request or stream. Streaming from one sensor goes through
 * receive_frames, which owns the stop conditions, the live status line and the feeding of
 * recorders; several sensors use the merged loop in run_fleet_stream. Recordings are finished
 * after the loop and before its result is examined, so an error or Ctrl+C still leaves them
 * closed.
 */
#include "sensor_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "client/halvex_client_handle.h"
#include "client/stream_capture.h"
#include "config/halvex_config.h"
#include "fleet/fleet.h"
#include "frame_export.h"
#include "mcap_commands.h"
#include "motion/ego_motion.h"
#include "recording/recorder.h"
#include "recording_commands.h"
#include "render.h"
#include "sensor/comms_monitor.h"
#include "sensor_session.h"
#include "sim/halvex_sim.h"
#include "terminal.h"

namespace orvane::cli {
namespace {

using client::HalvexClientHandle;
using config::HalvexConfig;
using protocol::SdlState;
using sensor::SdlStatus;
using Clock = std::chrono::steady_clock;

// The demo's status line and summary report drops and time sync; its log shows errors only.
constexpr std::string_view kDemoLog = "error";

// Rates over the last two seconds and totals, for the live status line.
class LiveStats {
 public:
  void add(const frame::OrvaneFrameWrapper& f) {
    auto now = Clock::now();
    window_.push_back({now, f.n_points(), f.n_valid_points()});
    // At least two samples stay, however old, so a slow stream still has a rate: frames 3 s apart
    // show as 0.3 frames/s instead of 0.
    while (window_.size() > 2 && now - window_.front().at > std::chrono::seconds(2)) {
      window_.pop_front();
    }
    ++frames_;
    points_ += f.n_points();
    valid_ += f.n_valid_points();
  }

  std::string line(const HalvexClientHandle& h, std::optional<uint64_t> target) const {
    double fps = 0, pps = 0;
    if (window_.size() >= 2) {
      double span = std::chrono::duration<double>(window_.back().at - window_.front().at).count();
      uint64_t pts = 0;
      // The sum starts at the second sample because n samples span n - 1 intervals. Three frames
      // at 0, 0.1 and 0.2 s give 2 / 0.2 = 10 frames/s, and only the points of the last two belong
      // to that time.
      for (size_t i = 1; i < window_.size(); ++i) pts += window_[i].points;
      // Two frames added at the same clock reading give a span of 0; the rates then stay at 0
      // rather than dividing by it.
      if (span > 0) {
        fps = static_cast<double>(window_.size() - 1) / span;
        pps = static_cast<double>(pts) / span;
      }
    }
    auto drops = h.client().drops_report();
    // Combines peaks and heartbeat datagrams lost on the way with those dropped through
    // backpressure. Whole frames dropped are counted separately by the handle and shown on their
    // own.
    uint64_t datagram_drops =
        drops.peaks_udp_drops + drops.heartbeat_udp_drops + drops.backpressure_drops;
    auto sync = h.time_sync_state();
    std::string sync_text = std::string(sensor::sync_quality_name(sync.quality));
    // The offset is shown only once a measurement exists; nanoseconds become microseconds, so
    // 12500 ns prints as +12.5 us.
    if (sync.valid)
      sync_text += fmt::format(" ({:+.1f} us)", static_cast<double>(sync.offset_ns) / 1e3);
    return fmt::format(
        "frames {}{}  {:.1f} frames/s  {:.1f}k points/s  valid {:.1f} %  drops: datagrams {}, "
        "frames {}  sync {}",
        frames_, target ? fmt::format("/{}", *target) : std::string(), fps, pps / 1e3,
        valid_percent(), datagram_drops, h.frames_dropped(), sync_text);
  }

  uint64_t frames() const { return frames_; }
  uint64_t points() const { return points_; }
  double valid_percent() const {
    // Before the first point the share is 0 %, which avoids dividing by zero.
    return points_ == 0 ? 0.0 : 100.0 * static_cast<double>(valid_) / static_cast<double>(points_);
  }

 private:
  struct Sample {
    Clock::time_point at;
    size_t points, valid;
  };
  std::deque<Sample> window_;
  uint64_t frames_ = 0, points_ = 0, valid_ = 0;
};

// An absent limit means no limit. The silence check has no off state, so an endless stream still
// fails when the sensor goes quiet.
struct ReceiveLimits {
  std::optional<uint64_t> frames;
  std::optional<double> duration_s;
  double silence_s = 5;  // fail when no frame arrives for this long
};

// What a stream leaves behind when it ends without an error; on an error receive_frames returns
// only that error. last holds a copy of the final frame, or nothing if none arrived, so callers
// must test it. seconds runs from the start of the loop, including the wait for the first frame.
struct ReceiveResult {
  std::optional<frame::OrvaneFrameWrapper> last;
  LiveStats stats;
  double seconds = 0;
  bool interrupted = false;
};

// "frame 12: ego velocity +7.003 +1.001 -0.002 m/s (sd 0.002 0.003 0.010), inliers 68.1 %,
// moving 7413 of 23168 points", or "frame 12: ego velocity: degenerate view" without an estimate.
std::string ego_motion_line(const HalvexClientHandle::LastMotion& last) {
  const motion::EgoMotion& e = last.result.ego;
  // Without a valid estimate the velocity and its covariance are not read; the line gives the
  // status and the number of points used instead.
  if (!e.valid()) {
    return fmt::format("frame {}: ego velocity: {} ({} points used)", last.frame_index,
                       motion::to_string(e.status), e.points_used);
  }
  const auto moving =
      std::count(last.result.labels.begin(), last.result.labels.end(), motion::MotionLabel::Moving);
  // Elements 0, 4 and 8 are the diagonal of the 3 x 3 covariance, the variances of the three
  // components, so their roots are standard deviations: 0.0004 becomes 0.020 m/s. The share of
  // moving points is taken over all labels.
  return fmt::format(
      "frame {}: ego velocity {:+.3f} {:+.3f} {:+.3f} m/s (sd {:.3f} {:.3f} {:.3f}), inliers "
      "{:.1f} %, moving {} of {} points",
      last.frame_index, e.velocity[0], e.velocity[1], e.velocity[2], std::sqrt(e.covariance[0]),
      std::sqrt(e.covariance[4]), std::sqrt(e.covariance[8]), 100.0 * e.inlier_share, moving,
      last.result.labels.size());
}

// Takes frames until a limit, Ctrl+C or a silence; records each when a recorder is given (a
// frame log, or an MCAP recording with the client's diagnostics once a second), and prints each
// frame's ego motion with `print_ego_motion` (when the client estimates it).
Result<ReceiveResult> receive_frames(HalvexClientHandle& h, const ReceiveLimits& limits,
                                     recording::OrvaneRecorder* recorder,
                                     LiveMcapRecording* mcap = nullptr, bool observer = false,
                                     bool print_ego_motion = false) {
  ReceiveResult out;
  StatusLine status;
  // last_frame begins at the start, so the silence limit also covers a sensor that never sends a
  // frame. last_draw begins at the clock's epoch, which makes the first status line due at once.
  auto start = Clock::now(), last_frame = start, last_draw = Clock::time_point{};
  std::optional<Error> error;
  while (true) {
    if (!keep_going(h)) {
      out.interrupted = true;
      break;
    }
    // The limits are tested before the next receive, so a limit of N ends the loop with exactly N
    // frames counted and none taken beyond it.
    if (limits.frames && out.stats.frames() >= *limits.frames) break;
    auto now = Clock::now();
    if (limits.duration_s && now - start >= millis(*limits.duration_s)) break;
    if (now - last_frame >= millis(limits.silence_s)) {
      error = Error::format("no frame from the sensor for {:.0f} s", limits.silence_s);
      break;
    }
    bool stopped = false;
    auto frame = h.receive_frame_while_running(std::chrono::milliseconds(100), stopped);
    // The end of a replayed capture is a normal end: neither an error nor an interruption. A stop
    // for another reason goes round the loop again and is left to keep_going.
    if (!frame && stopped && h.client().source_finished()) break;  // the capture has ended
    // The outer test is for a successful receive, the inner one for a frame in it. Without a frame
    // the pass still goes on to the recording's tick and the status line.
    if (frame && *frame) {
      last_frame = Clock::now();
      out.stats.add(**frame);
      if (mcap != nullptr) mcap->offer(*frame);
      if (print_ego_motion) {
        // The visitor formats the estimate while it has access to it, and print_above puts the
        // text over the live status line instead of through it.
        h.visit_last_motion([&](const HalvexClientHandle::LastMotion& last) {
          status.print_above(stdout, ego_motion_line(last));
        });
      }
      if (recorder != nullptr) {
        // The recorder can end the stream in two ways: a failed write, or a Stop outcome with a
        // reason. Both become errors. The frame is then already in the statistics but does not
        // become out.last.
        auto r = recorder->record_frame(**frame);
        if (!r) {
          error = Error::format("recording failed: {:#}", r.error());
          break;
        }
        if (r->outcome == recording::RecordOutcome::Stop) {
          error = Error::format("recording stopped: {}", recording::to_string(*r->reason));
          break;
        }
      }
      out.last = **frame;
    }
    // Called on every pass, with or without a new frame, so the periodic diagnostics don't depend
    // on frames arriving.
    if (mcap != nullptr) mcap->tick(h, observer);
    // Redraws at most four times a second, however fast frames come in.
    if (Clock::now() - last_draw >= std::chrono::milliseconds(250)) {
      last_draw = Clock::now();
      status.show(out.stats.line(h, limits.frames));
    }
  }
  // Drawn once more after the loop, since the last periodic redraw may be up to 250 ms behind the
  // totals. finish comes before the return so that an error message starts on a line of its own.
  status.show(out.stats.line(h, limits.frames));
  status.finish();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (error) return fail(*error);
  return out;
}

std::string size_text(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  if (ec) return "?";
  // The unit changes at ten of the next one, which keeps small sizes exact: 10239 bytes print as
  // "10239 B" and 10240 as "10.0 KiB". A size that can't be read prints as "?", since this is only
  // for the summary.
  if (n < 10 * 1024) return fmt::format("{} B", n);
  if (n < 10 * 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1024 * 1024));
}

// The receiver's counts: what arrived, what was lost, and what was not the sensor's stream.
void print_stream_counts(const pipeline::HalvexReceiverDropsReport& d) {
  // uint64_t is unsigned long on some platforms and unsigned long long on others; the cast makes
  // the arguments match %llu on both.
  auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf("Datagrams: %llu received, %llu lost, %llu duplicates, %llu dropped (backpressure)\n",
              n(d.peaks_received + d.heartbeat_received),
              n(d.peaks_udp_drops + d.heartbeat_udp_drops),
              n(d.peaks_duplicates + d.heartbeat_duplicates), n(d.backpressure_drops));
  std::printf(
      "Stream checks: %llu malformed (dropped), %llu from senders not accepted (dropped), %llu "
      "from an unexpected source (kept), %llu with a CRC mismatch (kept), %llu heartbeats held "
      "back, %llu sensor "
      "restarts, %llu warnings suppressed\n",
      n(d.malformed), n(d.rejected_source), n(d.unexpected_source), n(d.crc_mismatches),
      n(d.implausible_heartbeats), n(d.sensor_restarts), n(d.suppressed_warnings));
}

// Stops the client and prints the receiver's counts of the whole run: what the stop itself
// dropped (batches a full channel held back) is counted too.
void print_final_stream_counts(HalvexClientHandle& h) {
  // The stop must come first, because last_run_drops describes a run that has ended. If there is
  // no such report, zeros are printed.
  h.stop();
  print_stream_counts(h.last_run_drops().value_or(pipeline::HalvexReceiverDropsReport{}));
}

}  // namespace

Result<void> run_demo(const DemoOptions& o) {
  // The command line already limits the count to 1 ... 100000; this check covers callers that fill
  // DemoOptions themselves.
  if (o.frames == 0) return fail("--frames must be at least 1");
  std::error_code ec;
  std::filesystem::create_directories(o.out_dir, ec);
  // An existing folder is fine. If no error code was set but the path is still not a folder, the
  // second message is used.
  if (ec || !std::filesystem::is_directory(o.out_dir)) {
    return fail("cannot create {}: {}", o.out_dir.string(),
                ec ? ec.message() : "a file of that name exists");
  }
  const auto recording_path = o.out_dir / "demo.orvn";
  const auto png_path = o.out_dir / "frame.png";
  const auto ply_path = o.out_dir / "frame.ply";
  const auto pcd_path = o.out_dir / "frame.pcd";
  // The demo owns these four names in its output folder; an earlier run's files are replaced.
  for (const auto& p : {recording_path, png_path, ply_path, pcd_path}) {
    // The result is ignored: on a first run there is nothing to remove, and that is no failure.
    std::filesystem::remove(p, ec);
  }

  auto session = open_demo_sensor(o.rate);
  if (!session) return fail(std::move(session.error()));
  // h refers into session, which also holds the emulator, so session has to stay alive to the end
  // of the function.
  HalvexClientHandle& h = *session->handle;

  auto recorder = open_recorder(recording_path);
  if (!recorder) return fail(std::move(recorder.error()));
  std::printf("Receiving %u frames...\n", o.frames);
  std::fflush(stdout);
  ReceiveLimits limits;
  limits.frames = o.frames;
  auto received = receive_frames(h, limits, &*recorder);
  // Finalised before received is examined, so the recording is closed even when receiving failed.
  // The receive error is then reported ahead of a finalising error.
  auto finalized = recorder->finalize();
  if (!received) return fail(std::move(received.error()));
  if (!finalized) return fail("cannot finish {}: {:#}", recording_path.string(), finalized.error());
  // Unlike the stream command, an interrupted demo counts as a failure: its remaining files are
  // not written, but the recording stays.
  if (received->interrupted)
    return fail("interrupted after {} frames (recording kept in {})", received->stats.frames(),
                recording_path.string());
  if (!received->last) return fail("no frame arrived");

  const auto& last = *received->last;
  // The last true lets the file be replaced, in line with the removal above. The exports follow
  // the same rule, and the first failure ends the demo.
  if (auto r = render_frame_png(last, png_path, true); !r) return fail(std::move(r.error()));
  if (auto r = export_frame(last, ExportFormat::Ply, ply_path, false, true); !r)
    return fail(std::move(r.error()));
  if (auto r = export_frame(last, ExportFormat::Pcd, pcd_path, false, true); !r)
    return fail(std::move(r.error()));
  // The drop counts and the sync state are read while the client still runs; then the client is
  // stopped before the emulator it streams from.
  auto drops = h.client().drops_report();
  auto sync = h.time_sync_state();
  h.stop();
  session->sim->stop();

  std::printf(
      "\nDemo finished: %llu frames in %.1f s, %llu points (%.1f %% valid), "
      "%llu datagrams lost, %llu frames dropped, time sync %s\n",
      static_cast<unsigned long long>(received->stats.frames()), received->seconds,
      static_cast<unsigned long long>(received->stats.points()), received->stats.valid_percent(),
      static_cast<unsigned long long>(drops.peaks_udp_drops + drops.heartbeat_udp_drops +
                                      drops.backpressure_drops),
      static_cast<unsigned long long>(h.frames_dropped()),
      std::string(sensor::sync_quality_name(sync.quality)).c_str());
  std::printf("Files written:\n");
  std::printf("  %-28s %10s  recording of all %llu frames (orvane info / play / export)\n",
              recording_path.string().c_str(), size_text(recording_path).c_str(),
              static_cast<unsigned long long>(received->stats.frames()));
  std::printf("  %-28s %10s  frame %u: bird's-eye view by radial velocity + range image\n",
              png_path.string().c_str(), size_text(png_path).c_str(), last.header.frame_index);
  std::printf("  %-28s %10s  frame %u: %zu points as PLY\n", ply_path.string().c_str(),
              size_text(ply_path).c_str(), last.header.frame_index, last.n_points());
  std::printf("  %-28s %10s  frame %u: %zu points as PCD\n", pcd_path.string().c_str(),
              size_text(pcd_path).c_str(), last.header.frame_index, last.n_points());
  return {};
}

namespace {

// The per-sensor part of the fleet's status: merged, late, dropped, merges without it.
std::string fleet_sensor_line(const fleet::FleetSensorStats& s,
                              const pipeline::HalvexReceiverDropsReport& d) {
  // Datagram losses come from the sensor's own receiver and the frame counts from the merger, so
  // the line shows on which side frames went missing. The suffix appears only for a client that is
  // no longer running.
  return fmt::format(
      "{}: {} frames merged, {} late, {} dropped, {} clouds without it; datagrams lost {}, "
      "dropped {}{}",
      s.frame_id, s.merge.frames_merged, s.merge.frames_late, s.merge.frames_dropped,
      s.merge.merges_without, d.peaks_udp_drops + d.heartbeat_udp_drops, d.backpressure_drops,
      s.running ? "" : " (stopped)");
}

// Several sensors, one client each on one runtime, their frames merged into clouds in the parent
// frame: a live status line of the merged clouds, and at the end a line per sensor and one for
// the merge.
Result<void> run_fleet_stream(const StreamOptions& o) {
  if (o.png) {
    return fail(
        "with several --config, --png and the options of one sensor (--sensor, --bind, "
        "--interface, --capture) apply to one sensor only");
  }
  // Checked before a configuration is loaded or a client created, so a wrong file name fails
  // without touching a sensor.
  if (o.record && !is_mcap_path(*o.record)) {
    return fail(
        "with several --config, --record writes an MCAP file (.mcap): a frame log holds "
        "one sensor");
  }
  auto configs = load_fleet_configs(o.sensor, o.configs);
  if (!configs) return fail(std::move(configs.error()));
  auto created = fleet::Fleet::create(*configs, fleet_settings(o.merge_wait_ms));
  if (!created) return fail("cannot create the clients: {:#}", created.error());
  // f refers to the object that created owns; created must not be moved from or reset while f is
  // in use.
  fleet::Fleet& f = **created;
  std::unique_ptr<LiveFleetMcap> mcap;
  if (o.record) {
    // The recording is started before the fleet, so a file that can't be opened ends the command
    // before start_fleet runs.
    auto r = LiveFleetMcap::start(*o.record, *configs);
    if (!r) return fail(std::move(r.error()));
    mcap = std::move(*r);
    // Each client's own frames, for its topics, beside the merger's.
    for (std::size_t i = 0; i < f.size(); ++i) (void)f.client(i).try_receive_frame();
  }
  if (auto r = start_fleet(f, *configs, o.sensor.heartbeat_timeout_s); !r) return r;

  StatusLine status;
  const auto start = Clock::now();
  auto last_cloud = start, last_draw = Clock::time_point{};
  uint64_t clouds = 0, points = 0, complete = 0;
  int64_t worst_latency_ns = 0;
  std::deque<Clock::time_point> window;
  bool stopped_by_signal = false;
  std::optional<Error> error;
  // The fleet counts as running only while every client does; one stopped client ends the whole
  // stream.
  auto running = [&f] {
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (!f.client(i).is_running()) return false;
    }
    return true;
  };
  // Builds the status text from the loop's counters by reference, so each call shows the current
  // values. The cloud rate covers the two-second window, while points per cloud is the mean over
  // the whole run, 0 before the first cloud.
  auto line = [&] {
    double rate = 0;
    if (window.size() >= 2) {
      const double span = std::chrono::duration<double>(window.back() - window.front()).count();
      if (span > 0) rate = static_cast<double>(window.size() - 1) / span;
    }
    const fleet::FleetStats s = f.stats();
    // Summed over the sensors, so one cloud that lacks two sensors adds 2 to the missing count.
    uint64_t late = 0, dropped = 0, without = 0;
    for (const auto& x : s.sensors) {
      late += x.merge.frames_late;
      dropped += x.merge.frames_dropped;
      without += x.merge.merges_without;
    }
    return fmt::format(
        "merged {}{}  {:.1f} clouds/s  {:.1f}k points/cloud  all {} sensors in {}  frames late {}, "
        "dropped {}; sensors missing {}",
        clouds, o.frames ? fmt::format("/{}", *o.frames) : std::string(), rate,
        clouds ? static_cast<double>(points) / static_cast<double>(clouds) / 1e3 : 0.0, f.size(),
        complete, late, dropped, without);
  };
  while (true) {
    if (interrupted() || !running()) {
      stopped_by_signal = true;
      break;
    }
    if (o.frames && clouds >= *o.frames) break;
    const auto now = Clock::now();
    if (o.duration_s && now - start >= millis(*o.duration_s)) break;
    // The wait is measured from the last merged cloud, or from the start if there was none. A
    // single silent sensor does not trip it as long as clouds keep coming.
    if (now - last_cloud >= std::chrono::seconds(5)) {
      error = Error("no merged cloud for 5 s");
      break;
    }
    // With a recording the wait is cut from 100 to 10 ms, because take below also has to run
    // between clouds to collect the clients' own frames.
    auto cloud = f.receive_for(std::chrono::milliseconds(mcap ? 10 : 100));
    if (mcap) {
      // Runs on every pass, with a null pointer when no cloud arrived. The pointer is borrowed
      // from cloud, which keeps the data alive during the call. A recording error ends the stream.
      if (auto r = mcap->take(f, cloud ? cloud->get() : nullptr); !r) {
        error = std::move(r.error());
        break;
      }
    }
    if (cloud) {
      last_cloud = Clock::now();
      ++clouds;
      points += (*cloud)->size();
      // The comparison adds 1 for a cloud holding every sensor and 0 otherwise.
      complete += (*cloud)->sensors_present() == f.size();
      worst_latency_ns = std::max(worst_latency_ns, (*cloud)->latency_ns);
      window.push_back(last_cloud);
      // As in LiveStats, two entries always remain, so clouds more than 2 s apart still give a
      // rate.
      while (window.size() > 2 && last_cloud - window.front() > std::chrono::seconds(2)) {
        window.pop_front();
      }
    }
    if (Clock::now() - last_draw >= std::chrono::milliseconds(250)) {
      last_draw = Clock::now();
      status.show(line());
    }
  }
  status.show(line());
  status.finish();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Fetched again after the loop, so the summary has the final counts. Entry i of the statistics
  // belongs to client i.
  const fleet::FleetStats s = f.stats();
  for (std::size_t i = 0; i < f.size(); ++i) {
    std::printf("Sensor %zu %s\n", i,
                fleet_sensor_line(s.sensors[i], f.client(i).client().drops_report()).c_str());
  }
  // The summary is printed even when the stream ended in an error, which is returned only at the
  // very end. Latency, period and wait are nanoseconds divided by 1e6: 12500000 prints as 12.5 ms.
  std::printf(
      "Merged: %llu clouds in %.1f s (%llu with all %zu sensors), %llu points, %llu clouds "
      "dropped, largest merge latency %.1f ms (frame period %.0f ms, wait %.0f ms)%s\n",
      static_cast<unsigned long long>(clouds), seconds, static_cast<unsigned long long>(complete),
      f.size(), static_cast<unsigned long long>(points),
      static_cast<unsigned long long>(s.clouds_dropped),
      static_cast<double>(worst_latency_ns) / 1e6,
      static_cast<double>(s.frame_period.count()) / 1e6,
      static_cast<double>(s.max_wait.count()) / 1e6,
      stopped_by_signal ? ", stopped by signal" : "");
  if (mcap) {
    // The recording is finished whatever ended the stream.
    auto finished = mcap->finish();
    if (!finished) {
      // An earlier error from the stream is kept, since it explains more than a failed finish that
      // follows it.
      if (!error) error = std::move(finished.error());
    } else {
      std::printf("Recorded %llu merged clouds and %llu frames to %s (%llu bytes)\n",
                  static_cast<unsigned long long>(finished->clouds),
                  static_cast<unsigned long long>(finished->frames), o.record->string().c_str(),
                  static_cast<unsigned long long>(finished->bytes));
    }
  }
  if (error) return fail(*error);
  return {};
}

// One sensor: frames with the live status line, as without a fleet.
Result<void> run_single_stream(const StreamOptions& o) {
  auto config = load_config(o.sensor);
  if (!config) return fail(std::move(config.error()));
  // The picture's file is claimed before streaming, so that an existing one fails at once.
  std::optional<OutputFile> png;
  if (o.png) {
    // Nothing is rendered yet. The claimed file is committed only by write_png at the end; each
    // earlier return leaves it uncommitted.
    auto f = OutputFile::create(*o.png, o.force);
    if (!f) return suggest_force(fail(std::move(f.error())));
    png.emplace(std::move(*f));
  }
  std::optional<recording::OrvaneRecorder> recorder;
  std::unique_ptr<LiveMcapRecording> mcap;
  // The file name decides the format: an MCAP path fills mcap, another path fills recorder, and
  // without --record both stay empty. At most one of them is ever set, which the code below relies
  // on.
  if (o.record && is_mcap_path(*o.record)) {
    auto r = LiveMcapRecording::start(*o.record, *config);
    if (!r) return fail(std::move(r.error()));
    mcap = std::move(*r);
  } else if (o.record) {
    auto r = open_recorder(*o.record);
    if (!r) return fail(std::move(r.error()));
    recorder.emplace(std::move(*r));
  }
  // Opened after the output files, so a bad path fails before the sensor is contacted. Being
  // declared later, the handle is also destroyed before the recordings.
  auto handle = open_sensor(*config, o.sensor.heartbeat_timeout_s, {.capture = o.sensor.capture});
  if (!handle) return fail(std::move(handle.error()));
  HalvexClientHandle& h = **handle;

  ReceiveLimits limits;
  limits.frames = o.frames;
  limits.duration_s = o.duration_s;
  // Pointers to whichever recording exists are passed, null for the others. observer_only is
  // handed through to the MCAP tick, and the final true prints each frame's ego motion.
  auto received = receive_frames(h, limits, recorder ? &*recorder : nullptr, mcap.get(),
                                 config->observer_only, true);
  // The recording is finalised whatever ended the stream.
  std::optional<Error> finish_error;
  std::optional<exporter::McapRecorderStats> mcap_stats;
  if (recorder) {
    // A failed finish is stored rather than returned, so that a stream error, checked first below,
    // takes precedence.
    if (auto r = recorder->finalize(); !r) {
      finish_error = Error::format("cannot finish {}: {:#}", o.record->string(), r.error());
    }
  }
  if (mcap) {
    auto r = mcap->finish();
    if (!r) {
      finish_error = Error::format("cannot finish {}: {:#}", o.record->string(), r.error());
    } else {
      mcap_stats = *r;
    }
  }
  if (!received) return fail(std::move(received.error()));
  if (finish_error) return fail(*finish_error);
  std::printf("%llu frames in %.1f s, %llu points (%.1f %% valid)%s\n",
              static_cast<unsigned long long>(received->stats.frames()), received->seconds,
              static_cast<unsigned long long>(received->stats.points()),
              received->stats.valid_percent(), received->interrupted ? ", stopped by signal" : "");
  // This stops the client, so it comes after everything that still needs the stream.
  print_final_stream_counts(h);
  if (recorder) {
    // Prints the recorder's own count and current path rather than the requested name, so the line
    // shows where the data really is.
    std::printf("Recorded %u frames to %s\n", recorder->frames_recorded(),
                recorder->current_path().string().c_str());
  }
  if (mcap_stats) {
    std::printf(
        "Recorded %llu frames to %s (%llu bytes); %llu frames dropped (recording queue full, at "
        "most %llu waiting); the recording thread used %.2f s of CPU\n",
        static_cast<unsigned long long>(mcap_stats->frames_written), o.record->string().c_str(),
        static_cast<unsigned long long>(mcap_stats->file_bytes),
        static_cast<unsigned long long>(mcap_stats->frames_dropped),
        static_cast<unsigned long long>(mcap_stats->queued_max), mcap_stats->writer_cpu_s);
  }
  if (png) {
    // A stream can end normally without a frame, for example when Ctrl+C comes before the first
    // one. The recording has been finished and reported by then; only the picture fails.
    if (!received->last) return fail("no frame to render");
    if (auto r = write_png(render_frame(*received->last).image, *png); !r) {
      return fail(std::move(r.error()));
    }
    std::printf("Rendered the last frame to %s\n", o.png->string().c_str());
  }
  return {};
}

}  // namespace

Result<void> run_stream(const StreamOptions& o) {
  // Two or more files select the merged stream. With one file or none it is the single stream,
  // where a merge wait has no meaning and is refused rather than ignored.
  if (o.configs.size() >= 2) return run_fleet_stream(o);
  if (o.merge_wait_ms) return fail("--merge-wait needs two or more --config files");
  // The options are const, so a copy takes the single --config path. The stream command stores
  // that option in configs, whereas load_config reads sensor.config.
  StreamOptions one = o;
  if (!o.configs.empty()) one.sensor.config = o.configs.front();
  return run_single_stream(one);
}

Result<void> run_capture(const CaptureOptions& o) {
  auto config = load_config(o.sensor);
  if (!config) return fail(std::move(config.error()));
  auto handle = open_sensor(*config, o.sensor.heartbeat_timeout_s);
  if (!handle) return fail(std::move(handle.error()));
  HalvexClientHandle& h = **handle;
  // The capture is attached to the client that handle owns and, being declared later, is destroyed
  // first. The split size is given in megabytes and passed in bytes; 0 stands for no splitting.
  auto capture = client::StreamCapture::start(
      h.client(), {.output_path = o.out,
                   .description = {},
                   .application = "orvane " ORVANE_VERSION,
                   .size_per_file = o.split_mb ? *o.split_mb * recording::kMegabyte : 0});
  if (!capture) return fail("cannot capture to {}: {:#}", o.out.string(), capture.error());

  ReceiveLimits limits;
  limits.frames = o.frames;
  limits.duration_s = o.duration_s;
  // No recorder is passed: the loop only supplies the stop conditions and the status line, while
  // the capture takes the datagrams from the client itself.
  auto received = receive_frames(h, limits, nullptr);
  // The capture is completed whatever ended the stream.
  auto finished = (*capture)->finish();
  // When both went wrong, the stream's error is reported, as it came first.
  if (!received) return fail(std::move(received.error()));
  if (!finished) return fail("capture to {} failed: {:#}", o.out.string(), finished.error());
  std::printf("%llu frames in %.1f s, %llu points (%.1f %% valid)%s\n",
              static_cast<unsigned long long>(received->stats.frames()), received->seconds,
              static_cast<unsigned long long>(received->stats.points()),
              received->stats.valid_percent(), received->interrupted ? ", stopped by signal" : "");
  print_final_stream_counts(h);
  // Read after finish, when no further file can be added. Names are joined with a comma before
  // each one but the first.
  const auto files = (*capture)->files();
  std::string names;
  for (const auto& f : files) names += (names.empty() ? "" : ", ") + f.string();
  std::printf(
      "Captured %llu datagrams (%llu bytes) in %zu file(s): %s; %llu not captured "
      "(the writer fell behind)\n",
      static_cast<unsigned long long>(finished->datagrams),
      static_cast<unsigned long long>(finished->file_bytes), files.size(), names.c_str(),
      static_cast<unsigned long long>(finished->dropped));
  return {};
}

Result<void> run_state(const SensorOptions& o) {
  auto config = load_config(o);
  if (!config) return fail(std::move(config.error()));
  // Asks for neither an announcement nor a point cloud, since the command only reads the state.
  auto handle =
      open_sensor(*config, o.heartbeat_timeout_s, {.announce = false, .point_cloud = false});
  if (!handle) return fail(std::move(handle.error()));
  HalvexClientHandle& h = **handle;
  // A primary client measures the clock offset right after the first heartbeats.
  if (!config->observer_only) {
    // Polls every 50 ms for at most 3 s. Running out of time is no error: the state is still
    // printed, with the time sync shown as not yet measured.
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!h.time_sync_state().valid && Clock::now() < deadline && keep_going(h)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Taken after the wait, so the snapshot is as recent as the sync result printed with it.
  auto s = h.sensor_state();
  auto sync = h.time_sync_state();
  const auto& d = s.device;
  const auto& t = s.health;
  std::string out;
  // Pads each label to 14 columns so the values line up. Text is gathered in out and written in
  // one go at the end.
  auto line = [&out](std::string_view label, const std::string& value) {
    out += fmt::format("{:<14}{}\n", label, value);
  };
  line("Device:", fmt::format("{} (serial {}, product id {})", d.device_id_string(),
                              d.serial_number, d.product_id.value));
  line("Versions:",
       fmt::format("FPGA {}, MCU {}", d.fpga_version_string(), d.mcu_version_string()));
  line("SDL state:", fmt::format("{}, {} fps, HFOV {} deg, centre {} deg, {} GHz, ramp {}",
                                 protocol::sdl_state_name(s.sdl.state),
                                 protocol::format_shortest(s.sdl.frame_rate),
                                 protocol::format_shortest(s.sdl.hfov),
                                 protocol::format_shortest(s.sdl.hfov_center),
                                 protocol::format_shortest(s.sdl.ramp_bandwidth),
                                 protocol::sdl_ramp_length_display(s.sdl.ramp_length)));
  line("SDL status:", std::string(sensor::sdl_status_text(s.sdl.sdl_status)));
  line("Temperatures:",
       fmt::format("velda {:.1f} C, norix {:.1f} C, PIC {:.1f} C, SOA {:.1f} C, ADC {:.1f} C, "
                   "FPGA {:.1f} C",
                   t.velda_board_temp_c, t.norix_board_temp_c, t.pic_temp_c, t.soa_temp_c,
                   t.adc_temp_c, t.fpga_temp_c));
  // The widths include the 0x prefix: 18 gives 16 hex digits, 10 gives 8 and 4 gives 2, with
  // leading zeros kept.
  line("Health:", fmt::format("error word {:#018x}, hardware {:#010x}, power {:#04x}", t.error_word,
                              t.hardware_health, t.power_health));
  line("Counters:",
       fmt::format("frames {}, ramps {}, drops {}{}, MCU cycles {}", s.counters.total_frame_count,
                   s.counters.total_ramp_count, s.counters.total_drops_count,
                   s.counters.any_drops_sticky ? " (sticky drop flag set)" : "",
                   s.counters.mcu_cycles_counter));
  line("Peaks/frame:", fmt::format("{}", s.peaks_per_frame));
  // Three cases are kept apart: an observer never measures, a valid result is shown with its
  // figures, and a client without a result shows only its quality.
  if (config->observer_only) {
    line("Time sync:", "not run (observer)");
  } else if (sync.valid) {
    line("Time sync:", fmt::format("{}, offset {:+} ns, round trip {} ns, jitter {} ns, {} samples",
                                   sensor::sync_quality_name(sync.quality), sync.offset_ns,
                                   sync.round_trip_ns, sync.jitter_ns, sync.sample_count));
  } else {
    line("Time sync:",
         fmt::format("{} (no measurement yet)", sensor::sync_quality_name(sync.quality)));
  }
  // Link health rests on probes and their answers, and an observer sends nothing to the sensor, so
  // it has no such line.
  if (!config->observer_only) {
    auto c = h.client().comms_health();
    line("Link:", fmt::format("{} ({}/{} probes answered)", sensor::comms_status_name(c.status),
                              c.successes, c.probes));
  }
  std::fputs(out.c_str(), stdout);
  return {};
}

Result<void> run_sdl(const SdlOptions& o) {
  auto config = load_config(o.sensor);
  if (!config) return fail(std::move(config.error()));
  // Refused before the sensor is opened.
  if (config->observer_only) return fail("an observer cannot send SDL commands");
  // These names must match the list that register_sdl accepts for --state; a name added only there
  // would be refused below as unknown.
  static constexpr std::pair<std::string_view, SdlState> kStates[] = {
      {"standby", SdlState::Standby},
      {"warmup", SdlState::WarmUp},
      {"idle", SdlState::Idle},
      {"pointcloud", SdlState::PointCloud},
      {"cooldown", SdlState::CoolDown}};
  auto handle =
      open_sensor(*config, o.sensor.heartbeat_timeout_s, {.announce = false, .point_cloud = false});
  if (!handle) return fail(std::move(handle.error()));
  HalvexClientHandle& h = **handle;
  auto current = h.sensor_state();
  // Unspecified fields keep the sensor's current settings.
  SdlState state = current.sdl.state;
  if (o.state) {
    auto it = std::find_if(std::begin(kStates), std::end(kStates),
                           [&](const auto& s) { return s.first == *o.state; });
    if (it == std::end(kStates)) return fail("unknown state '{}'", *o.state);
    state = it->second;
  }
  // Order of preference: the option, the sensor's current value, the fallback. The paired
  // comparison is false for 0 and also for NaN, so a sensor reporting a frame rate of 0 gets 10.
  auto pick = [](std::optional<float> v, float current_value, float fallback) {
    if (v) return *v;
    return current_value > 0 || current_value < 0 ? current_value : fallback;
  };
  float fps = pick(o.fps, current.sdl.frame_rate, 10.0f);
  // The angles don't go through pick, because 0 is a real setting for both: a linescan, or a view
  // centred straight ahead. A reported 0 must be kept, not replaced.
  float hfov = o.hfov_deg ? *o.hfov_deg : current.sdl.hfov;
  float center = o.center_deg ? *o.center_deg : current.sdl.hfov_center;
  float bandwidth = pick(o.bandwidth_ghz, current.sdl.ramp_bandwidth, 6.0f);
  protocol::SdlCommand command;
  // The whole command is checked before anything is sent, so a rejected value leaves the sensor as
  // it was.
  if (auto r = command.configure(state, protocol::SdlRampLength::V16_384us, fps, hfov, center,
                                 bandwidth);
      !r) {
    return fail("invalid SDL command: {:#}", r.error());
  }
  std::printf("Sending %s\n", command.to_string().c_str());
  std::fflush(stdout);
  // Blocks until there is a status; the callback lets Ctrl+C or a stopped client end the wait.
  auto status = h.send_sdl_blocking(command, [&h] { return keep_going(h); });
  std::printf("SDL status: %s\n", std::string(sensor::sdl_status_text(status)).c_str());
  // Any status other than Applied makes the command fail, so scripts can rely on the exit result.
  if (status != SdlStatus::Applied) {
    return fail("command not applied: {}", sensor::sdl_status_text(status));
  }
  return {};
}

Result<void> run_dump_peaks(const DumpPeaksOptions& o) {
  auto config = load_config(o.sensor);
  if (!config) return fail(std::move(config.error()));
  // Unlike the state and SDL commands, this one asks for the point cloud, as peaks arrive only
  // while the sensor streams.
  auto handle =
      open_sensor(*config, o.sensor.heartbeat_timeout_s, {.announce = false, .point_cloud = true});
  if (!handle) return fail(std::move(handle.error()));
  HalvexClientHandle& h = **handle;
  if (o.out.has_parent_path()) {
    std::error_code ec;
    // An error here is not reported on its own; starting the dump in a missing folder is what
    // would bring it up.
    std::filesystem::create_directories(o.out.parent_path(), ec);
  }
  if (auto r = h.start_peak_dump(o.out, o.add_timestamp, o.max_frames, o.max_peaks); !r) {
    return fail("cannot start the peak dump: {:#}", r.error());
  }
  std::printf("Dumping peaks to %s%s...\n", o.out.string().c_str(),
              o.add_timestamp ? " (with a time stamp in the name)" : "");
  std::fflush(stdout);
  auto deadline = Clock::now() + millis(o.timeout_s);
  bool stop_requested = false;
  while (h.is_peak_dumping()) {
    // The wait has two stages sharing one deadline. Ctrl+C or the timeout first requests a stop
    // and grants 5 s more; only if the dump still runs after that does the command fail. With a
    // timeout of 30 s the stop is requested at 30 s and the failure comes at 35 s.
    if (!stop_requested && (!keep_going(h) || Clock::now() >= deadline)) {
      h.stop_peak_dump();  // ends at the next frame boundary
      stop_requested = true;
      deadline = Clock::now() + std::chrono::seconds(5);
    } else if (stop_requested && Clock::now() >= deadline) {
      return fail("the peak dump did not finish");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Reached only once the dump has ended by itself or after a request, which the suffix tells
  // apart.
  std::printf("Peak dump finished%s\n", stop_requested ? " (stopped early)" : "");
  return {};
}

Result<void> run_calibrate(const CalibrateOptions& o) {
  auto config = load_config(o.sensor);
  if (!config) return fail(std::move(config.error()));
  if (config->observer_only) return fail("an observer cannot calibrate the sensor");
  auto handle =
      open_sensor(*config, o.sensor.heartbeat_timeout_s, {.announce = false, .point_cloud = false});
  if (!handle) return fail(std::move(handle.error()));
  HalvexClientHandle& h = **handle;
  std::printf("Sensor %s\n", device_line(h.sensor_state()).c_str());
  // Comes before either mask operation, so a sensor that can't be brought to idle fails here with
  // its mask untouched.
  if (auto r = h.ensure_idle_for_calibration(); !r) return fail("{:#}", r.error());
  if (o.refine) {
    std::printf("Refining the background-noise mask (keep the window covered)...\n");
  } else {
    std::printf("Writing the default background-noise mask...\n");
  }
  std::fflush(stdout);
  // The iteration count matters only when refining. Both calls return the same kind of result,
  // whose text is printed as the outcome.
  auto result =
      o.refine ? h.refine_background_noise(o.iterations) : h.apply_default_background_noise();
  if (!result) return fail("{:#}", result.error());
  std::printf("%s\n", result->c_str());
  return {};
}

void add_fleet_options(CLI::App* cmd, std::vector<std::filesystem::path>& configs,
                       std::optional<double>& merge_wait_ms, const char* several) {
  // Replaces the single-value --config from add_sensor_options, which must therefore have been
  // called on cmd before; get_option throws if the option is missing.
  cmd->remove_option(cmd->get_option("--config"));
  // Each --config takes exactly one value, so several files need the option repeated and a
  // following argument is not swallowed. configs is bound by reference and must outlive the
  // parsing.
  cmd->add_option("--config", configs,
                  fmt::format("Client configuration (JSON). Without it the library's defaults "
                              "apply: the sensor at 192.168.1.128:1234, stream on port 5678. "
                              "Given more than once: one client per file on one runtime, {}",
                              several))
      ->type_name("FILE")
      ->allow_extra_args(false);
  cmd->add_option("--merge-wait", merge_wait_ms,
                  "With several --config: how long a merged cloud waits for a late sensor's "
                  "frame, in ms (default: 1.5 frame periods)")
      ->type_name("MS")
      ->check(CLI::Range(1.0, 10000.0));
}

void add_capture_source_options(CLI::App* cmd, SensorOptions& o) {
  // The rate and loop wait here until the file is given, then complete its options.
  auto rate = std::make_shared<double>(1.0);
  auto loop = std::make_shared<bool>(false);
  cmd->add_option_function<std::string>(
         "--capture",
         [&o, rate, loop](const std::string& file) {
           o.capture = CaptureSourceOptions{file, *rate, *loop};
         },
         "Replay this capture of the sensor's stream (pcapng, from `orvane capture`) instead of "
         "receiving from a sensor")
      ->type_name("FILE")
      ->trigger_on_parse(false);
  cmd->add_option_function<double>(
         "--capture-rate",
         [&o, rate](double r) {
           *rate = r;
           if (o.capture) o.capture->rate = r;
         },
         "With --capture: 1 the capture's pace (default), 2 twice as fast, 0 as fast as possible")
      ->check(CLI::NonNegativeNumber)
      ->type_name("R");
  cmd->add_flag_function(
      "--capture-loop",
      [&o, loop](std::int64_t) {
        *loop = true;
        if (o.capture) o.capture->loop = true;
      },
      "With --capture: start over at its end (until Ctrl+C)");
}

// The options write into o while the command line is parsed, so o must still exist then; the
// register_ functions hold it in a shared pointer for that reason.
void add_sensor_options(CLI::App* cmd, SensorOptions& o) {
  cmd->add_option("--config", o.config,
                  "Client configuration (JSON). Without it the library's defaults apply: the "
                  "sensor at 192.168.1.128:1234, stream on port 5678")
      ->type_name("FILE");
  cmd->add_option("--sensor", o.sensor,
                  "The sensor's command address (sdl.target_addr), overriding the file; IPv6 "
                  "in brackets: [fe80::1]:1234")
      ->type_name("HOST:PORT");
  cmd->add_option("--bind", o.bind,
                  "Where the stream is received (receiver.multicast.bind_addr), overriding the "
                  "file; 0.0.0.0:5678 receives on every interface")
      ->type_name("ADDR:PORT");
  cmd->add_option("--interface", o.interface,
                  "This host's address on the sensor's network, which joins the stream's "
                  "multicast group (receiver.multicast.interface_addr), overriding the file; "
                  "0.0.0.0 lets the system choose")
      ->type_name("ADDR");
  // Every --set takes one value and repeats are all kept, in the order given.
  cmd->add_option("--set", o.set,
                  "Set any configuration key, dotted as in the JSON file, overriding the file and "
                  "the options above (repeatable): --set sdl.timeout_sec=2 --set "
                  "stream_transport=multicast")
      ->type_name("KEY=VALUE")
      ->take_all()
      ->allow_extra_args(false);
  cmd->add_flag("--observer", o.observer,
                "Only receive the stream; send nothing to the sensor (no commands, no time sync)");
  // capture_default_str copies the value o holds now into the help text, so defaults have to be
  // set before this call.
  cmd->add_option("--heartbeat-timeout", o.heartbeat_timeout_s,
                  "Seconds to wait for the sensor's first heartbeat")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
}

Subcommand register_demo(CLI::App& app) {
  // Parsing happens after this function has returned. The callback's copy of the pointer keeps the
  // options alive until the command has run; the other register_ functions do the same.
  auto o = std::make_shared<DemoOptions>();
  auto* cmd = app.add_subcommand(
      "demo",
      "Run the sensor emulator in-process on 127.0.0.1, stream from it, record the frames to "
      "OUT/demo.orvn, render the last frame to OUT/frame.png and export it to OUT/frame.ply "
      "and OUT/frame.pcd");
  cmd->add_option("--out", o->out_dir, "Output folder (its four demo files are replaced)")
      ->type_name("DIR")
      ->capture_default_str();
  cmd->add_option("--frames", o->frames, "Frames to receive")
      ->check(CLI::Range(1u, 100000u))
      ->capture_default_str();
  cmd->add_option("--rate", o->rate, "Emulated time per real time (2: twice as fast)")
      ->check(CLI::Range(0.05, 20.0))
      ->capture_default_str();
  Subcommand sub(cmd, [o] { return run_demo(*o); });
  // Sets the command's default log level, so that log lines don't disturb the status line;
  // Subcommand's constructor doesn't take it, hence the separate step.
  sub.default_log = kDemoLog;
  return sub;
}

// --frames N or --duration S (not both): when a receiving subcommand stops.
void add_stop_options(CLI::App* cmd, std::optional<uint64_t>& frames,
                      std::optional<double>& duration_s) {
  auto* frames_opt = cmd->add_option("--frames", frames, "Stop after N frames")
                         ->type_name("N")
                         ->check(CLI::PositiveNumber);
  auto* duration_opt = cmd->add_option("--duration", duration_s, "Stop after S seconds")
                           ->type_name("S")
                           ->check(CLI::PositiveNumber);
  // Giving both is a parse error. Giving neither leaves both limits unset, and the stream runs
  // until it is stopped.
  frames_opt->excludes(duration_opt);
}

Subcommand register_stream(CLI::App& app) {
  auto o = std::make_shared<StreamOptions>();
  auto* cmd = app.add_subcommand(
      "stream",
      "Receive frames from a sensor with a live status line (frames/s, points/s, valid share, "
      "drops, time-sync quality). Commands PointCloud unless --observer. Ctrl+C stops cleanly "
      "and finalises the recording. With several --config: one client per sensor, their "
      "frames merged, with the merge's status and a line per sensor");
  // Must precede add_fleet_options, which removes the --config added here and puts its repeatable
  // form in place.
  add_sensor_options(cmd, o->sensor);
  add_fleet_options(cmd, o->configs, o->merge_wait_ms,
                    "their frames merged into clouds in the common parent frame (each file's pose "
                    "applied)");
  add_capture_source_options(cmd, o->sensor);
  add_stop_options(cmd, o->frames, o->duration_s);
  cmd->add_option("--record", o->record,
                  "Record every frame to this file (never overwritten): .orvn or .bin a frame "
                  "log; .mcap a ROS 2 bag (NS/points, NS/diagnostics, /tf_static) for Foxglove "
                  "and ros2 bag play")
      ->type_name("FILE");
  cmd->add_option("--png", o->png, "Render the last frame to this PNG file")->type_name("FILE");
  // Concerns the picture only: run_single_stream passes it to OutputFile::create and to no
  // recorder.
  cmd->add_flag("--force", o->force,
                "Replace the --png file if it exists (recordings are never overwritten)");
  return {cmd, [o] { return run_stream(*o); }};
}

Subcommand register_capture(CLI::App& app) {
  auto o = std::make_shared<CaptureOptions>();
  auto* cmd = app.add_subcommand(
      "capture",
      "Keep the sensor's raw stream: every peaks and heartbeat datagram as received, with the "
      "kernel's receive times, in a pcapng file that Wireshark and tshark open and that "
      "`orvane replay` runs through the pipeline again with any settings. The sensor's "
      "identity and the configuration are kept in the file. Commands PointCloud unless "
      "--observer");
  add_sensor_options(cmd, o->sensor);
  add_stop_options(cmd, o->frames, o->duration_s);
  cmd->add_option("-o,--out", o->out, "Capture file (.pcapng; never overwritten)")
      ->type_name("FILE")
      ->required();
  // Accepts 1 to 1048576 MB. Left out, the option stays empty and run_capture passes 0.
  cmd->add_option("--split-mb", o->split_mb,
                  "Start a new file (NAME.000.pcapng, NAME.001.pcapng, ...) at this size")
      ->type_name("MB")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 20));
  return {cmd, [o] { return run_capture(*o); }};
}

Subcommand register_state(CLI::App& app) {
  auto o = std::make_shared<SensorOptions>();
  auto* cmd = app.add_subcommand(
      "state",
      "Print the decoded sensor state: device ID, versions, SDL state, temperatures, health, "
      "counters, time sync and link health");
  add_sensor_options(cmd, *o);
  return {cmd, [o] { return run_state(*o); }};
}

Subcommand register_sdl(CLI::App& app) {
  auto o = std::make_shared<SdlOptions>();
  auto* cmd = app.add_subcommand(
      "sdl",
      "Send an SDL command and report its status. Fields not given keep the sensor's current "
      "setting");
  add_sensor_options(cmd, o->sensor);
  // The names are checked while parsing and must agree with kStates in run_sdl. The numeric
  // options have no check here; their values go to command.configure.
  cmd->add_option("--state", o->state, "Requested state")
      ->check(CLI::IsMember({"standby", "warmup", "idle", "pointcloud", "cooldown"}));
  cmd->add_option("--fps", o->fps, "Frame rate, 1 ... 20 frames per second")->type_name("FPS");
  cmd->add_option("--hfov", o->hfov_deg,
                  "Horizontal field of view, 0 ... 120 degrees (0: "
                  "linescan)")
      ->type_name("DEG");
  cmd->add_option("--center", o->center_deg, "Centre of the field of view, degrees")
      ->type_name("DEG");
  cmd->add_option("--bandwidth", o->bandwidth_ghz, "Ramp bandwidth, 0.5 ... 10 GHz")
      ->type_name("GHZ");
  return {cmd, [o] { return run_sdl(*o); }};
}

Subcommand register_dump_peaks(CLI::App& app) {
  auto o = std::make_shared<DumpPeaksOptions>();
  auto* cmd = app.add_subcommand(
      "dump-peaks",
      "Write every raw peak the sensor sends to a CSV file, from one frame boundary to another "
      "(diagnostics)");
  add_sensor_options(cmd, o->sensor);
  cmd->add_option("--out", o->out, "CSV file to write (never overwritten)")
      ->type_name("FILE")
      ->required();
  // The two limits are independent and optional; the timeout always applies, so the dump can't run
  // for ever.
  cmd->add_option("--frames", o->max_frames, "Whole frames to dump")->type_name("N");
  cmd->add_option("--peaks", o->max_peaks, "Stop after about N peaks")->type_name("N");
  cmd->add_flag("--timestamp", o->add_timestamp, "Put the start time into the file name");
  cmd->add_option("--timeout", o->timeout_s, "End the dump after S seconds at the latest")
      ->type_name("S")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  return {cmd, [o] { return run_dump_peaks(*o); }};
}

Subcommand register_calibrate(CLI::App& app) {
  // The mode arrives as text while CalibrateOptions wants a flag, so both live in one shared
  // object that the callback can reach.
  struct Args {
    CalibrateOptions options;
    std::string mode;
  };
  auto a = std::make_shared<Args>();
  auto* cmd = app.add_subcommand(
      "calibrate",
      "Background-noise calibration: 'default' writes the factory mask for this sensor; "
      "'refine' writes it and refines it from captures taken with the window covered");
  cmd->add_option("MODE", a->mode, "default or refine")
      ->required()
      ->check(CLI::IsMember({"default", "refine"}));
  cmd->add_option("--iterations", a->options.iterations, "Refinement iterations (default 5)")
      ->type_name("N");
  add_sensor_options(cmd, a->options.sensor);
  return {cmd, [a] {
            // Converted here and not at registration, because mode is empty until the command line
            // has been parsed. IsMember admits two words, so anything but "refine" is "default".
            a->options.refine = a->mode == "refine";
            return run_calibrate(a->options);
          }};
}

}  // namespace orvane::cli
