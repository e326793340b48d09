/*
 * Serves a point cloud to web browsers. run_view starts the server, opens one source and runs the
 * matching loop: view_fleet, view_live or view_recording. Each loop takes frames from its source,
 * lets Publisher encode them and hand them to the server, and regularly publishes a status built
 * on FrameCounter's numbers. The loops run on the calling thread and end on Ctrl+C, at the
 * deadline, on an error or when a client stops. Afterwards run_view stops the server before the
 * clients and prints the totals, whatever the loop returned.
 */
#include "view_command.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include "client/halvex_client.h"
#include "client/halvex_client_handle.h"
#include "config/pose_config.h"
#include "fleet/fleet.h"
#include "recording_commands.h"
#include "sensor/time_sync.h"
#include "sensor_session.h"
#include "terminal.h"
#include "view_message.h"
#include "view_recording.h"
#include "view_server.h"

extern char** environ;

namespace orvane::cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Tested once per loop pass, so a status can come later than this by the length of a pass, such as
// a 100 ms receive.
constexpr auto kStatusInterval = 500ms;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Frames per second over the last two seconds, and the totals the status shows.
class FrameCounter {
 public:
  void add(size_t points, size_t valid) {
    auto now = Clock::now();
    // Times are kept oldest first. The last two stay however old they are, so a slow source still
    // has a span to measure: frames at 0, 1.5 and 3 s leave 1.5 and 3, which gives 0.67 fps.
    arrivals_.push_back(now);
    while (arrivals_.size() > 2 && now - arrivals_.front() > 2s) arrivals_.pop_front();
    ++frames_;
    // Overwritten, not summed: the status shows the point count and valid share of the latest
    // frame.
    points_ = points;
    valid_ = valid;
  }
  double fps() const {
    // The age of the last arrival matters because only add() drops old entries; without this test
    // a source that stopped would keep showing its last rate.
    if (arrivals_.size() < 2 || Clock::now() - arrivals_.back() > 2s) return 0;
    double span = seconds_between(arrivals_.front(), arrivals_.back());
    // N arrivals enclose N - 1 intervals: 21 arrivals across 2 s make 10 fps. Equal times would
    // divide by zero, so they give 0.
    return span > 0 ? static_cast<double>(arrivals_.size() - 1) / span : 0;
  }
  nlohmann::json status() const {
    // Rounded to one decimal: 9.96 becomes 99.6, then 100, then 10.0. The share is 0 while there
    // are no points, which avoids dividing by zero.
    return {{"fps", std::round(fps() * 10) / 10},
            {"frames", frames_},
            {"points", points_},
            {"valid_share",
             points_ == 0 ? 0.0 : static_cast<double>(valid_) / static_cast<double>(points_)}};
  }
  uint64_t frames() const { return frames_; }

 private:
  std::deque<Clock::time_point> arrivals_;
  uint64_t frames_ = 0;
  size_t points_ = 0, valid_ = 0;
};

// Encodes frames for the server and keeps the time it spends doing so.
class Publisher {
 public:
  // Keeps a reference, so the server must outlive the publisher.
  explicit Publisher(view::ViewServer& server) : server_(server) {}

  void publish(const frame::OrvaneFrameWrapper& f,
               std::optional<std::pair<uint32_t, uint32_t>> recording = std::nullopt) {
    auto start = Clock::now();
    // A new buffer for each frame: the server takes it over below, and nothing here may write to
    // it after that.
    auto message = std::make_shared<std::vector<uint8_t>>();
    view::FrameMessageInfo info;
    // Numbers start at 1 and run on across both overloads.
    info.sequence = ++sequence_;
    info.recording = recording;
    // Fills motion_, which the message refers to through info.motion, so this has to come before
    // encode_frame.
    estimator_.estimate(f.points, std::nullopt, motion_);
    info.motion = &motion_;
    view::encode_frame(f, info, *message);
    server_.publish_frame(std::move(message));
    // Covers the motion estimate and the hand-over to the server as well as the encoding itself.
    encode_seconds_ += seconds_between(start, Clock::now());
    counter_.add(f.n_points(), f.n_valid_points());
  }

  // A merged cloud; `poses`: each sensor's pose in the parent frame.
  void publish(const fleet::MergedCloud& cloud, std::span<const view::SensorPose> poses) {
    auto start = Clock::now();
    auto message = std::make_shared<std::vector<uint8_t>>();
    // Merged clouds carry the sensors' poses and get no ego motion estimate. `poses` is only
    // borrowed for this call.
    view::encode_merged(cloud, {.sequence = ++sequence_, .poses = poses}, *message);
    server_.publish_frame(std::move(message));
    encode_seconds_ += seconds_between(start, Clock::now());
    // The size is passed for both counts, so a merged cloud that has points shows a valid share of
    // 1.
    counter_.add(cloud.size(), cloud.size());
  }

  const FrameCounter& counter() const { return counter_; }
  double encode_seconds() const { return encode_seconds_; }

 private:
  view::ViewServer& server_;
  // Every frame shown gets its ego motion here, live or from a recording alike.
  motion::EgoMotionEstimator estimator_;
  motion::MotionResult motion_;
  FrameCounter counter_;
  uint64_t sequence_ = 0;
  double encode_seconds_ = 0;
};

// A deadline of Clock::time_point::max() means no time limit; then only Ctrl+C makes this false.
bool time_left(Clock::time_point deadline) { return !interrupted() && Clock::now() < deadline; }

// Streams a client's frames until Ctrl+C, the deadline or the client's end.
Result<void> view_live(view::ViewServer& server, Publisher& publisher,
                       client::HalvexClientHandle& h, std::string_view source, bool observer,
                       Clock::time_point deadline) {
  // The clock's epoch lies far enough back that the first pass normally publishes a status without
  // waiting out the interval.
  auto last_status = Clock::time_point{};
  // Silence is counted from here, so a sensor that never sends a frame is reported too.
  auto last_frame = Clock::now();
  bool silent = false;
  while (time_left(deadline)) {
    if (!h.is_running()) break;  // the client's own signal handling stopped it (Ctrl+C)
    // A failed receive and one that brought no frame are treated alike: the loop goes on and the
    // silence clock keeps running.
    if (auto f = h.receive_frame_for(100ms); f && *f) {
      publisher.publish(**f);
      last_frame = Clock::now();
      // Arms the warning again, so each silent stretch of more than 5 s is reported once and not
      // on every pass.
      silent = false;
    } else if (!silent && Clock::now() - last_frame > 5s) {
      std::fprintf(stderr, "orvane: no frame from the sensor for 5 s; still waiting\n");
      silent = true;
    }
    if (Clock::now() - last_status >= kStatusInterval) {
      last_status = Clock::now();
      auto status = publisher.counter().status();
      auto drops = h.client().drops_report();
      auto sync = h.time_sync_state();
      auto state = h.sensor_state();
      status["source"] = source;
      status["datagram_drops"] =
          drops.peaks_udp_drops + drops.heartbeat_udp_drops + drops.backpressure_drops;
      status["frame_drops"] = h.frames_dropped();
      std::string sync_text(sensor::sync_quality_name(sync.quality));
      if (observer) {
        // Replaces the quality name, so that an observer's lack of sync does not read as a sync
        // problem.
        sync_text = "not run (observer)";
      } else if (sync.valid) {
        // Nanoseconds to microseconds with the sign written out: 12345 becomes (+12.3 us).
        sync_text += fmt::format(" ({:+.1f} us)", static_cast<double>(sync.offset_ns) / 1e3);
      }
      status["sync"] = sync_text;
      status["sdl_state"] = std::string(protocol::sdl_state_name(state.sdl.state));
      server.publish_status(std::move(status));
    }
  }
  // Read afresh, so the totals include what was lost since the last status.
  auto drops = h.client().drops_report();
  std::printf("Client: %llu frames, %llu datagrams lost, %llu frames dropped\n",
              static_cast<unsigned long long>(publisher.counter().frames()),
              static_cast<unsigned long long>(drops.peaks_udp_drops + drops.heartbeat_udp_drops +
                                              drops.backpressure_drops),
              static_cast<unsigned long long>(h.frames_dropped()));
  return {};
}

// Plays a recording paced by its time stamps, under the pages' playback commands.
Result<void> view_recording(view::ViewServer& server, Publisher& publisher,
                            const std::filesystem::path& file, Clock::time_point deadline) {
  auto playback = open_recording(file);
  if (!playback) return fail(std::move(playback.error()));
  // Without an index (a file that cannot be scanned) seeking reads forward from the start.
  view::RecordingCursor cursor(
      std::move(*playback), recording::scan_record_offsets(file).value_or(std::vector<uint64_t>{}));
  // A count of 0 is taken below as a length not known; the shown position then stands in for the
  // end.
  const uint64_t count = cursor.count();
  // Loaded before the loop, so an empty or unreadable file fails at once. `pending` starts as true
  // to have this frame shown instead of skipped by another next().
  auto first = cursor.next();
  if (!first) return fail("{}: {:#}", file.string(), first.error());
  if (!*first) return fail("{} holds no frames to show", file.string());

  bool playing = true;
  double rate = 1;
  uint64_t shown = 0;
  bool pending = true;  // the cursor holds a frame not shown yet
  bool at_end = false;
  // The frame time and wall time pacing counts from.
  std::optional<std::pair<uint64_t, Clock::time_point>> anchor;
  auto show = [&] {
    // The cursor must hold a frame here, since its position is read without a test.
    shown = *cursor.position();
    // Keeps the total above the shown index when the count is missing: count 0 with frame 41 shown
    // gives 42.
    uint32_t frames = static_cast<uint32_t>(std::max<uint64_t>(count, shown + 1));
    publisher.publish(cursor.frame(), std::pair{static_cast<uint32_t>(shown), frames});
    pending = false;
  };
  // Loads a position and shows it at once; pacing starts again from there.
  auto jump = [&](uint64_t position) -> Result<void> {
    auto r = cursor.load(position);
    if (!r) return fail(std::move(r.error()));
    // No frame at the target: the cursor goes back to the frame last shown, which is then shown
    // again. `shown` still has the old position because only show() changes it.
    if (!*r && !cursor.load(shown).value_or(false)) return fail("cannot read frame {}", shown);
    at_end = false;
    anchor.reset();
    show();
    return {};
  };

  auto last_status = Clock::time_point{};
  while (time_left(deadline)) {
    // Commands that came in since the last pass run in order before any pacing, so the frame
    // chosen below already follows them.
    for (const auto& c : server.take_commands()) {
      using Kind = view::Command::Kind;
      switch (c.kind) {
        case Kind::Play:
          // Play after the end starts over from the first frame; otherwise it goes on from the
          // frame the cursor holds.
          if (at_end) {
            if (auto r = jump(0); !r) return r;
          }
          playing = true;
          // Without this the pause would count as playing time: after 10 s of pause, the next 10 s
          // of frames would all be due at once.
          anchor.reset();
          break;
        case Kind::Pause:
          // A frame already read stays pending and is shown when playing resumes.
          playing = false;
          break;
        case Kind::Step: {
          playing = false;
          // Signed, so that stepping back from frame 0 gives -1, which is clamped to 0, and does
          // not wrap to a huge index.
          int64_t target = static_cast<int64_t>(shown) + c.step;
          // With no known length the shown frame is the upper limit, so a step can go back but not
          // forward.
          uint64_t last = count > 0 ? count - 1 : shown;
          if (auto r = jump(static_cast<uint64_t>(
                  std::clamp<int64_t>(target, 0, static_cast<int64_t>(last))));
              !r) {
            return r;
          }
          break;
        }
        case Kind::Seek:
          // Limits the target to the last frame: position 250 of 100 becomes 99. With no known
          // length it goes to 0. Playing or paused stays as it was.
          if (auto r = jump(count > 0 ? std::min(c.position, count - 1) : 0); !r) return r;
          break;
        case Kind::Rate:
          rate = c.rate;
          // The new rate must apply only from here on. With the old anchor, changing from 1 to 2
          // after 10 s would make the frame at 11 s due at 5.5 s, long past, and playback would
          // rush.
          anchor.reset();
          break;
      }
    }

    // The longest sleep of a pass, so that commands, the deadline and Ctrl+C are noticed soon even
    // when the next frame is far off.
    auto wait = 20ms;
    if (playing && !at_end) {
      if (!pending) {
        auto r = cursor.next();
        if (!r) return fail("{}: {:#}", file.string(), r.error());
        // next() giving false means the end of the recording, not an error.
        pending = *r;
        at_end = !*r;
        if (at_end) {
          playing = false;
          // The cursor ran past the last frame; it holds the shown one again.
          if (!cursor.load(shown).value_or(false)) return fail("cannot read frame {}", shown);
        }
      }
      if (pending) {
        auto now = Clock::now();
        uint64_t ts = cursor.timestamp_ns();
        // The first frame after a reset becomes the anchor itself, so it is due at once.
        if (!anchor) anchor.emplace(ts, now);
        // The unsigned difference wraps when time runs backwards, and the cast makes it negative
        // again: 100 - 300 gives -200. The rate then scales it: 100 ms at rate 2 is due after 0.05
        // s.
        double due_s = static_cast<double>(static_cast<int64_t>(ts - anchor->first)) / 1e9 / rate;
        // Time running backwards, or a gap of more than 5 s, restarts the pacing.
        if (due_s < 0 || due_s - seconds_between(anchor->second, now) > 5) {
          anchor.emplace(ts, now);
          due_s = 0;
        }
        // Counted from the anchor and not from the previous frame, so small delays in showing
        // frames do not add up.
        auto due = anchor->second + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(due_s));
        if (now >= due) {
          show();
          // No sleep after a shown frame: the next pass reads the following one right away, which
          // lets late playback catch up while commands are still taken in between.
          wait = 0ms;
        } else {
          // Rounded up, so the sleep does not end just before the frame is due: 3.2 ms becomes 4.
          // Rounding down would make the loop spin through waits below 1 ms.
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(due - now));
        }
      }
    }

    if (Clock::now() - last_status >= kStatusInterval) {
      last_status = Clock::now();
      auto status = publisher.counter().status();
      status["source"] = "recording";
      status["file"] = file.filename().string();
      status["playback"] = {{"playing", playing},
                            {"rate", rate},
                            {"position", shown},
                            {"count", std::max<uint64_t>(count, shown + 1)},
                            {"at_end", at_end}};
      server.publish_status(std::move(status));
    }
    if (wait > 0ms) std::this_thread::sleep_for(wait);
  }
  return {};
}

// The status of a fleet: the merged clouds' counters as for one sensor (summed over the
// sensors), and a line per sensor with what the merge did with its frames.
nlohmann::json fleet_status(const FrameCounter& counter, fleet::Fleet& f,
                            const std::vector<config::HalvexConfig>& configs) {
  auto status = counter.status();
  // One snapshot serves the whole status, so the merge numbers in it belong together. Its sensors,
  // the fleet's clients and `configs` share the same index.
  const fleet::FleetStats stats = f.stats();
  uint64_t datagram_drops = 0, frame_drops = 0;
  nlohmann::json sensors = nlohmann::json::array();
  for (std::size_t i = 0; i < f.size(); ++i) {
    client::HalvexClientHandle& h = f.client(i);
    const auto drops = h.client().drops_report();
    const uint64_t lost =
        drops.peaks_udp_drops + drops.heartbeat_udp_drops + drops.backpressure_drops;
    datagram_drops += lost;
    const fleet::FleetSensorStats& s = stats.sensors[i];
    // Frames the merge dropped, where view_live reports the client's own count.
    frame_drops += s.merge.frames_dropped;
    const auto sync = h.time_sync_state();
    std::string sync_text(sensor::sync_quality_name(sync.quality));
    if (configs[i].observer_only) sync_text = "not run (observer)";
    sensors.push_back(
        {{"frame_id", s.frame_id},
         {"frames_merged", s.merge.frames_merged},
         {"frames_late", s.merge.frames_late},
         {"frames_dropped", s.merge.frames_dropped},
         {"merges_without", s.merge.merges_without},
         {"datagram_drops", lost},
         {"sync", sync_text},
         {"sdl_state", std::string(protocol::sdl_state_name(h.sensor_state().sdl.state))},
         {"running", s.running}});
  }
  // Time sync and SDL state: the sensors' values, each named once ("PointCloud" when all are).
  auto distinct = [&sensors](const char* key) {
    std::vector<std::string> seen;
    // Keeps the order of first appearance: PointCloud, Idle, PointCloud gives "PointCloud, Idle".
    for (const auto& s : sensors) {
      auto v = s[key].get<std::string>();
      if (std::find(seen.begin(), seen.end(), v) == seen.end()) seen.push_back(std::move(v));
    }
    return fmt::format("{}", fmt::join(seen, ", "));
  };
  status["sync"] = distinct("sync");
  status["sdl_state"] = distinct("sdl_state");
  status["source"] = fmt::format("{} sensors in {}", f.size(), f.parent_frame_id());
  status["datagram_drops"] = datagram_drops;
  status["frame_drops"] = frame_drops;
  // Moved only after both distinct() calls, which read this array by reference.
  status["sensors"] = std::move(sensors);
  status["merge"] = {{"merges", stats.merges},
                     {"clouds_dropped", stats.clouds_dropped},
                     {"frame_period_ms", static_cast<double>(stats.frame_period.count()) / 1e6},
                     {"max_wait_ms", static_cast<double>(stats.max_wait.count()) / 1e6}};
  return status;
}

// Several sensors, one client each on one runtime: shows their merged clouds until Ctrl+C, the
// deadline or a client's end.
Result<void> view_fleet(view::ViewServer& server, Publisher& publisher, fleet::Fleet& f,
                        const std::vector<config::HalvexConfig>& configs,
                        Clock::time_point deadline) {
  // Each sensor's pose in the parent frame: the page draws it there, and its points' range is
  // measured from it.
  std::vector<view::SensorPose> poses;
  for (const auto& c : configs) {
    const config::RigidTransform t = config::to_transform(c.pose);
    // The reference holds only until the next emplace_back, so it is used within this pass alone.
    view::SensorPose& p = poses.emplace_back();
    for (size_t a = 0; a < 3; ++a) p.position[a] = static_cast<float>(t.translation[a]);
    for (size_t a = 0; a < 4; ++a) p.rotation[a] = static_cast<float>(t.rotation[a]);
  }
  auto running = [&f] {
    for (std::size_t i = 0; i < f.size(); ++i) {
      // One stopped client ends the view for the whole fleet.
      if (!f.client(i).is_running()) return false;
    }
    return true;
  };
  auto last_status = Clock::time_point{};
  auto last_cloud = Clock::now();
  bool silent = false;
  while (time_left(deadline) && running()) {
    if (auto cloud = f.receive_for(100ms)) {
      publisher.publish(**cloud, poses);
      last_cloud = Clock::now();
      // As in view_live, a cloud arms the warning again for the next silent stretch.
      silent = false;
    } else if (!silent && Clock::now() - last_cloud > 5s) {
      std::fprintf(stderr, "orvane: no merged cloud for 5 s; still waiting\n");
      silent = true;
    }
    if (Clock::now() - last_status >= kStatusInterval) {
      last_status = Clock::now();
      server.publish_status(fleet_status(publisher.counter(), f, configs));
    }
  }
  const fleet::FleetStats s = f.stats();
  for (std::size_t i = 0; i < f.size(); ++i) {
    const auto& m = s.sensors[i].merge;
    std::printf(
        "Sensor %zu %s: %llu frames merged, %llu late, %llu dropped, %llu clouds without it\n", i,
        s.sensors[i].frame_id.c_str(), static_cast<unsigned long long>(m.frames_merged),
        static_cast<unsigned long long>(m.frames_late),
        static_cast<unsigned long long>(m.frames_dropped),
        static_cast<unsigned long long>(m.merges_without));
  }
  std::printf("Merged: %llu clouds, %llu dropped\n", static_cast<unsigned long long>(s.merges),
              static_cast<unsigned long long>(s.clouds_dropped));
  return {};
}

// Loads every configuration, makes the fleet, starts it and brings every sensor to PointCloud.
Result<std::unique_ptr<fleet::Fleet>> open_fleet(const ViewOptions& o,
                                                 std::vector<config::HalvexConfig>& configs) {
  auto loaded = load_fleet_configs(o.sensor, o.configs);
  if (!loaded) return fail(std::move(loaded.error()));
  // Handed back through the parameter because the caller needs the list later, for the poses and
  // the observer flags.
  configs = std::move(*loaded);
  auto created = fleet::Fleet::create(configs, fleet_settings(o.merge_wait_ms));
  if (!created) return fail("cannot create the clients: {:#}", created.error());
  // On failure the fleet is destroyed when this function returns, and the caller gets only the
  // error.
  if (auto r = start_fleet(**created, configs, o.sensor.heartbeat_timeout_s); !r) {
    return fail(std::move(r.error()));
  }
  return std::move(*created);
}

// Opens the page in the desktop's browser through xdg-open (no shell involved).
void open_in_browser(const std::string& url) {
  std::string program = "xdg-open";
  // posix_spawnp wants char* but does not write to the strings, which is why the cast is
  // acceptable. They need to live only until it returns.
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // The error comes as the return value, not through errno. It is not fatal: the viewer runs on
  // and the user can open the address by hand.
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "orvane: cannot run xdg-open; open %s in a browser\n", url.c_str());
    return;
  }
  // xdg-open hands the address to the browser and returns; it is reaped in the background.
  std::thread([pid] {
    // Collecting the exit status keeps the child from staying a zombie. pid is captured by value
    // because the function has returned by then.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
}

// User plus system time of all threads in this process; child processes such as xdg-open are not
// included.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

Result<void> run_view(const ViewOptions& options) {
  // Written as !(x > 0) so that NaN is refused along with zero and negative values.
  if (options.duration_s && !(*options.duration_s > 0)) return fail("--duration must be positive");
  const bool several = options.configs.size() >= 2;
  if (!several && options.merge_wait_ms) {
    return fail("--merge-wait needs two or more --config files");
  }
  // A copy, so that a lone --config file can be moved to the place where load_config reads it.
  // From here on only `o` is used.
  ViewOptions single = options;
  if (options.configs.size() == 1) single.sensor.config = options.configs.front();
  const ViewOptions& o = single;
  view::ServerOptions server_options;
  server_options.listen = o.listen;
  // Pages may send playback commands only when there is a recording to steer.
  server_options.allow_control = o.recording.has_value();
  // Started before the source, so an address that cannot be served fails before any sensor is
  // commanded.
  auto server = view::ViewServer::start(server_options);
  if (!server) return fail(std::move(server.error()));

  // Open the source before announcing the page, so a wrong file or silent sensor fails first.
  std::optional<SensorSession> session;
  std::vector<config::HalvexConfig> fleet_configs;
  std::unique_ptr<fleet::Fleet> sensors;
  if (several) {
    auto f = open_fleet(o, fleet_configs);
    if (!f) return fail(std::move(f.error()));
    sensors = std::move(*f);
  } else if (o.demo) {
    auto s = open_demo_sensor(1.0);
    if (!s) return fail(std::move(s.error()));
    session.emplace(std::move(*s));
  } else if (!o.recording) {
    auto s = open_sensor(o.sensor);
    if (!s) return fail(std::move(s.error()));
    session.emplace(std::move(*s));
  }

  const std::string url = (*server)->url();
  if (!(*server)->token().empty()) {
    // Beyond loopback the address with its token is the only key: say who can use it.
    auto address = view::parse_listen_address(o.listen);
    // Text that does not parse is shown as it was given.
    const std::string host = address ? address->first : o.listen;
    const bool wildcard = host == "0.0.0.0" || host == "::";
    const unsigned port = (*server)->port();
    std::printf(
        "Listening on %s, port %u: anyone who can reach %s there and has the page's address "
        "with its token can watch the point cloud%s. Requests without the token are refused; no "
        "page can command the sensor\n",
        wildcard ? "every interface" : host.c_str(), port, wildcard ? "this host" : "that address",
        o.recording ? " and steer the playback" : "");
    // A wildcard is not an address a browser can open, so a placeholder is printed; an IPv6
    // address needs brackets in a URL.
    if (wildcard) {
      std::printf("Other hosts open http://%s:%u/?token=%s with this host's address\n",
                  host == "::" ? "[ADDRESS]" : "ADDRESS", port, (*server)->token().c_str());
    }
  }
  std::printf("Viewer at %s (Ctrl+C stops)\n", url.c_str());
  std::fflush(stdout);
  if (o.open) open_in_browser(url);

  // Taken after the source is open, so --duration counts viewing time and not the wait for a
  // heartbeat.
  const auto start = Clock::now();
  // A baseline, so the CPU use of starting up is left out of the totals.
  const double cpu_start = process_cpu_seconds();
  const auto deadline = o.duration_s ? start + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(*o.duration_s))
                                     : Clock::time_point::max();
  Publisher publisher(**server);
  // Kept instead of returned at once, so that a failed loop still gets the orderly stop and the
  // summary.
  Result<void> result;
  if (o.recording) {
    result = view_recording(**server, publisher, *o.recording, deadline);
  } else if (sensors) {
    result = view_fleet(**server, publisher, *sensors, fleet_configs, deadline);
  } else {
    // Neither a recording nor a fleet, so one of the branches above has filled `session`. The demo
    // ignores the sensor options, hence no observer there.
    result = view_live(**server, publisher, *session->handle, o.demo ? "demo" : "sensor",
                       !o.demo && o.sensor.observer, deadline);
  }
  // Time and CPU use are taken before the shutdown, which would otherwise count as viewing.
  const double wall = seconds_between(start, Clock::now());
  const double server_cpu = (*server)->cpu_seconds();
  const double cpu = process_cpu_seconds() - cpu_start;
  auto stats = (*server)->stats();
  (*server)->stop();
  // The server has stopped by now, so nothing serves pages while the client, then the emulator,
  // shut down.
  session.reset();
  sensors.reset();
  std::printf(
      "Viewer: %llu frames published in %.1f s, %llu sent to %llu page%s, %llu replaced before "
      "a page took them\n",
      static_cast<unsigned long long>(stats.frames_published), wall,
      static_cast<unsigned long long>(stats.frames_sent),
      static_cast<unsigned long long>(stats.connections), stats.connections == 1 ? "" : "s",
      static_cast<unsigned long long>(stats.frames_dropped));
  // 100 % is one core, so the whole process can exceed it: 30 s of CPU time in 10 s is 300 %.
  std::printf(
      "CPU: server thread %.2f s (%.1f %% of one core), frame encoding %.2f s (%.1f %%), whole "
      "process %.2f s (%.1f %%)\n",
      server_cpu, 100 * server_cpu / wall, publisher.encode_seconds(),
      100 * publisher.encode_seconds() / wall, cpu, 100 * cpu / wall);
  return result;
}

Subcommand register_view(CLI::App& app) {
  // Shared, because CLI11 writes into these options while parsing, after this function has
  // returned; the lambda at the end keeps them alive until the run.
  auto o = std::make_shared<ViewOptions>();
  auto* cmd = app.add_subcommand(
      "view",
      "Serve a live 3-D view of the point cloud to web browsers: from the sensor (the "
      "default), the built-in emulator (--demo) or a recording with playback controls "
      "(--recording). Open the address it prints; Ctrl+C stops");
  add_sensor_options(cmd, o->sensor);
  add_capture_source_options(cmd, o->sensor);
  auto* replay = cmd->add_option("--recording", o->recording, "Play this recording (.orvn or .bin)")
                     ->type_name("FILE");
  auto* demo = cmd->add_flag("--demo", o->demo,
                             "Stream from the sensor emulator, run in-process on 127.0.0.1");
  // CLI11 makes an exclusion hold both ways, so naming it on one of the two options is enough.
  replay->excludes(demo);
  // view takes several --config files: one client per sensor, their merged clouds shown.
  add_fleet_options(cmd, o->configs, o->merge_wait_ms,
                    "all sensors shown at once in the common parent frame (each file's pose "
                    "applied)");
  for (const char* sensor_only :
       {"--config", "--observer", "--heartbeat-timeout", "--merge-wait"}) {
    // get_option throws for a name that is not registered, so this loop has to follow the calls
    // that add these options.
    cmd->get_option(sensor_only)->excludes(replay)->excludes(demo);
  }
  cmd->add_option("--listen", o->listen,
                  "Address and port to serve on (0.0.0.0:PORT lets other hosts watch, through "
                  "the printed address with its access token; port 0: any free port)")
      ->type_name("HOST:PORT")
      ->capture_default_str();
  cmd->add_flag("--open", o->open, "Open the page in the desktop's web browser");
  // Values that are not positive are already refused while parsing; run_view tests again for
  // callers that fill the options themselves.
  cmd->add_option("--duration", o->duration_s, "Stop after S seconds")
      ->type_name("S")
      ->check(CLI::PositiveNumber);
  return {cmd, [o] { return run_view(*o); }};
}

}  // namespace orvane::cli
