#include "sensor_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "client/halvex_client_handle.h"
#include "config/halvex_config.h"
#include "frame_export.h"
#include "recording/recorder.h"
#include "render.h"
#include "sensor/comms_monitor.h"
#include "sensor_session.h"
#include "sim/halvex_sim.h"
#include "terminal.h"

namespace orvane::cli {
namespace {

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, seconds) * 1000));
}

using client::HalvexClientHandle;
using config::HalvexConfig;
using protocol::SdlState;
using sensor::SdlStatus;
using Clock = std::chrono::steady_clock;

// The largest frame the recorder accepts, bytes: far above a full frame of the sensor.
constexpr uint64_t kRecorderBufferMb = 32;

// Rates over the last two seconds and totals, for the live status line.
class LiveStats {
 public:
  void add(const frame::OrvaneFrameWrapper& f) {
    auto now = Clock::now();
    window_.push_back({now, f.n_points(), f.n_valid_points()});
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
      for (size_t i = 1; i < window_.size(); ++i) pts += window_[i].points;
      if (span > 0) {
        fps = static_cast<double>(window_.size() - 1) / span;
        pps = static_cast<double>(pts) / span;
      }
    }
    auto drops = h.client().drops_report();
    uint64_t datagram_drops =
        drops.peaks_udp_drops + drops.heartbeat_udp_drops + drops.backpressure_drops;
    auto sync = h.time_sync_state();
    std::string sync_text = std::string(sensor::sync_quality_name(sync.quality));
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

struct ReceiveLimits {
  std::optional<uint64_t> frames;
  std::optional<double> duration_s;
  double silence_s = 5;  // fail when no frame arrives for this long
};

struct ReceiveResult {
  std::optional<frame::OrvaneFrameWrapper> last;
  LiveStats stats;
  double seconds = 0;
  bool interrupted = false;
};

// Takes frames until a limit, Ctrl+C or a silence; records each when a recorder is given.
Result<ReceiveResult> receive_frames(HalvexClientHandle& h, const ReceiveLimits& limits,
                                     recording::OrvaneRecorder* recorder) {
  ReceiveResult out;
  StatusLine status;
  auto start = Clock::now(), last_frame = start, last_draw = Clock::time_point{};
  std::optional<Error> error;
  while (true) {
    if (!keep_going(h)) {
      out.interrupted = true;
      break;
    }
    if (limits.frames && out.stats.frames() >= *limits.frames) break;
    auto now = Clock::now();
    if (limits.duration_s && now - start >= millis(*limits.duration_s)) break;
    if (now - last_frame >= millis(limits.silence_s)) {
      error = Error::format("no frame from the sensor for {:.0f} s", limits.silence_s);
      break;
    }
    auto frame = h.receive_frame_for(std::chrono::milliseconds(100));
    if (frame && *frame) {
      last_frame = Clock::now();
      out.stats.add(**frame);
      if (recorder != nullptr) {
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
    if (Clock::now() - last_draw >= std::chrono::milliseconds(250)) {
      last_draw = Clock::now();
      status.show(out.stats.line(h, limits.frames));
    }
  }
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
  if (n < 10 * 1024) return fmt::format("{} B", n);
  if (n < 10 * 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1024 * 1024));
}

// A free UDP port on 127.0.0.1 (the kernel's choice; released again before it is used).
Result<uint16_t> free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("cannot open a UDP socket: {}", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc == 0) rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail("cannot find a free UDP port on 127.0.0.1: {}", std::strerror(err));
  return ntohs(a.sin_port);
}

Result<recording::OrvaneRecorder> open_recorder(const std::filesystem::path& path) {
  recording::RecorderConfig rc;
  rc.output_path = path;
  rc.buffer_size = kRecorderBufferMb * recording::kMegabyte;
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  auto r = recording::OrvaneRecorder::create(rc);
  if (!r) return fail("cannot record to {}: {:#}", path.string(), r.error());
  return r;
}

}  // namespace

bool keep_going(const HalvexClientHandle& h) { return !interrupted() && h.is_running(); }

Result<HalvexConfig> load_config(const SensorOptions& o) {
  HalvexConfig config;
  if (o.config) {
    auto c = HalvexConfig::from_json(*o.config);
    if (!c) return fail("{:#}", c.error());
    config = std::move(*c);
  }
  if (o.sensor) config.sdl.target_addr = *o.sensor;
  if (o.bind) config.receiver.multicast.bind_addr = *o.bind;
  if (o.interface) config.receiver.multicast.interface_addr = *o.interface;
  for (const std::string& assignment : o.set) {
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) {
      return fail("--set {:?}: expected KEY=VALUE, such as sdl.timeout_sec=2", assignment);
    }
    if (auto r = config.set_by_key(std::string_view(assignment).substr(0, eq),
                                   std::string_view(assignment).substr(eq + 1));
        !r) {
      return fail("--set {}: {:#}", assignment, r.error());
    }
  }
  if (o.observer) config.observer_only = true;
  if (auto valid = config.validate(); !valid) {
    return fail("invalid configuration: {:#}", valid.error());
  }
  return config;
}

// Creates and starts the client and waits for its first heartbeat.
Result<std::unique_ptr<HalvexClientHandle>> connect(const HalvexConfig& config,
                                                    double heartbeat_timeout_s) {
  auto handle = HalvexClientHandle::create(config);
  if (!handle) return fail("cannot create the client: {:#}", handle.error());
  if (auto r = (*handle)->start(); !r) {
    return fail(
        "cannot start the client: {:#} (--sensor, --bind, --interface and --set KEY=VALUE "
        "override the configuration)",
        r.error());
  }
  HalvexClientHandle& h = **handle;
  auto r = h.wait_for_heartbeat(millis(heartbeat_timeout_s), [&h] { return keep_going(h); });
  if (!r) {
    if (interrupted()) return fail("interrupted while waiting for the sensor");
    return fail(
        "sensor silent: {:#} (listening on {}; is the sensor on and streaming to this "
        "host?)",
        r.error(), config.receiver.multicast.bind_addr);
  }
  return handle;
}

std::string device_line(const sensor::SensorState& s) {
  return fmt::format("{} (FPGA {}, MCU {})", s.device.device_id_string(),
                     s.device.fpga_version_string(), s.device.mcu_version_string());
}

// The command for `state` with the sensor's current settings (or the library's default
// settings when the readback is not a complete command).
static protocol::SdlCommand command_for(const sensor::SensorState& s, SdlState state) {
  protocol::SdlCommand command;
  if (auto c = s.to_sdl_command()) command = *c;
  if (!command.set_req_state(state)) command.set_req_state_byte(static_cast<uint8_t>(state));
  return command;
}

// Puts the sensor into PointCloud unless it is there already (or the client only observes).
Result<void> ensure_point_cloud(HalvexClientHandle& h, bool observer) {
  auto state = h.sensor_state();
  if (state.sdl.state == SdlState::PointCloud) return {};
  if (observer) {
    std::printf("Sensor is in %s; an observer does not command it, waiting for frames\n",
                std::string(protocol::sdl_state_name(state.sdl.state)).c_str());
    return {};
  }
  auto status =
      h.send_sdl_blocking(command_for(state, SdlState::PointCloud), [&h] { return keep_going(h); });
  std::printf("PointCloud command: %s\n", std::string(sensor::sdl_status_text(status)).c_str());
  std::fflush(stdout);
  if (status != SdlStatus::Applied) {
    return fail("the sensor did not enter PointCloud: {}", sensor::sdl_status_text(status));
  }
  return {};
}

SensorSession::SensorSession() = default;
SensorSession::SensorSession(SensorSession&&) noexcept = default;
SensorSession& SensorSession::operator=(SensorSession&&) noexcept = default;
SensorSession::~SensorSession() {
  if (handle) handle->stop();
  if (sim) sim->stop();
}

Result<SensorSession> open_sensor(const SensorOptions& o) {
  auto config = load_config(o);
  if (!config) return fail(config.error());
  SensorSession session;
  auto handle = connect(*config, o.heartbeat_timeout_s);
  if (!handle) return fail(handle.error());
  session.handle = std::move(*handle);
  HalvexClientHandle& h = *session.handle;
  std::printf("Sensor %s in %s\n", device_line(h.sensor_state()).c_str(),
              std::string(protocol::sdl_state_name(h.sensor_state().sdl.state)).c_str());
  if (auto r = ensure_point_cloud(h, config->observer_only); !r) return fail(r.error());
  return session;
}

Result<SensorSession> open_demo_sensor(double rate) {
  SensorSession session;
  // The emulator: loopback only, streaming to the address commands come from.
  auto port = free_loopback_port();
  if (!port) return fail(port.error());
  sim::HalvexSimConfig sim_config;
  sim_config.control_addr = "127.0.0.1:0";
  sim_config.stream_port = *port;
  sim_config.multicast_interface = "127.0.0.1";
  sim_config.initial_state = SdlState::Idle;
  sim_config.rate = rate;
  auto sim = sim::HalvexSim::start(sim_config);
  if (!sim) return fail("cannot start the sensor emulator: {:#}", sim.error());
  session.sim = std::move(*sim);
  const std::string control = session.sim->control_endpoint().to_string();
  std::printf("Sensor emulator listening on %s (scene: %s), streaming to 127.0.0.1:%u\n",
              control.c_str(), sim_config.scene.name().c_str(), unsigned{*port});

  // The client: a loopback configuration aimed at the emulator.
  HalvexConfig config;
  config.receiver.multicast.bind_addr = fmt::format("127.0.0.1:{}", *port);
  config.receiver.multicast.interface_addr = "127.0.0.1";
  config.sdl.target_addr = control;
  auto handle = connect(config, 10);
  if (!handle) return fail(handle.error());
  session.handle = std::move(*handle);
  HalvexClientHandle& h = *session.handle;
  auto state = h.sensor_state();
  std::printf("Sensor %s in %s\n", device_line(state).c_str(),
              std::string(protocol::sdl_state_name(state.sdl.state)).c_str());
  if (auto r = ensure_point_cloud(h, false); !r) return fail(r.error());
  return session;
}

Result<void> run_demo(const DemoOptions& o) {
  if (o.frames == 0) return fail("--frames must be at least 1");
  std::error_code ec;
  std::filesystem::create_directories(o.out_dir, ec);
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
    std::filesystem::remove(p, ec);
  }

  auto session = open_demo_sensor(o.rate);
  if (!session) return fail(session.error());
  HalvexClientHandle& h = *session->handle;

  auto recorder = open_recorder(recording_path);
  if (!recorder) return fail(recorder.error());
  std::printf("Receiving %u frames...\n", o.frames);
  std::fflush(stdout);
  ReceiveLimits limits;
  limits.frames = o.frames;
  auto received = receive_frames(h, limits, &*recorder);
  auto finalized = recorder->finalize();
  if (!received) return fail(received.error());
  if (!finalized) return fail("cannot finish {}: {:#}", recording_path.string(), finalized.error());
  if (received->interrupted)
    return fail("interrupted after {} frames (recording kept in {})", received->stats.frames(),
                recording_path.string());
  if (!received->last) return fail("no frame arrived");

  const auto& last = *received->last;
  if (auto r = render_frame_png(last, png_path); !r) return fail(r.error());
  if (auto r = export_frame(last, ExportFormat::Ply, ply_path, false); !r) return fail(r.error());
  if (auto r = export_frame(last, ExportFormat::Pcd, pcd_path, false); !r) return fail(r.error());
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

Result<void> run_stream(const StreamOptions& o) {
  auto config = load_config(o.sensor);
  if (!config) return fail(config.error());
  std::optional<recording::OrvaneRecorder> recorder;
  if (o.record) {
    auto r = open_recorder(*o.record);
    if (!r) return fail(r.error());
    recorder.emplace(std::move(*r));
  }
  auto handle = connect(*config, o.sensor.heartbeat_timeout_s);
  if (!handle) return fail(handle.error());
  HalvexClientHandle& h = **handle;
  std::printf("Sensor %s in %s\n", device_line(h.sensor_state()).c_str(),
              std::string(protocol::sdl_state_name(h.sensor_state().sdl.state)).c_str());
  if (auto r = ensure_point_cloud(h, config->observer_only); !r) return fail(r.error());

  ReceiveLimits limits;
  limits.frames = o.frames;
  limits.duration_s = o.duration_s;
  auto received = receive_frames(h, limits, recorder ? &*recorder : nullptr);
  // The recording is finalised whatever ended the stream.
  std::optional<Error> finish_error;
  if (recorder) {
    if (auto r = recorder->finalize(); !r) {
      finish_error = Error::format("cannot finish {}: {:#}", o.record->string(), r.error());
    }
  }
  if (!received) return fail(received.error());
  if (finish_error) return fail(*finish_error);
  std::printf("%llu frames in %.1f s, %llu points (%.1f %% valid)%s\n",
              static_cast<unsigned long long>(received->stats.frames()), received->seconds,
              static_cast<unsigned long long>(received->stats.points()),
              received->stats.valid_percent(), received->interrupted ? ", stopped by signal" : "");
  if (recorder) {
    std::printf("Recorded %u frames to %s\n", recorder->frames_recorded(),
                recorder->current_path().string().c_str());
  }
  if (o.png) {
    if (!received->last) return fail("no frame to render");
    if (auto r = render_frame_png(*received->last, *o.png); !r) return fail(r.error());
    std::printf("Rendered the last frame to %s\n", o.png->string().c_str());
  }
  return {};
}

Result<void> run_state(const SensorOptions& o) {
  auto config = load_config(o);
  if (!config) return fail(config.error());
  auto handle = connect(*config, o.heartbeat_timeout_s);
  if (!handle) return fail(handle.error());
  HalvexClientHandle& h = **handle;
  // A primary client measures the clock offset right after the first heartbeats.
  if (!config->observer_only) {
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!h.time_sync_state().valid && Clock::now() < deadline && keep_going(h)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  auto s = h.sensor_state();
  auto sync = h.time_sync_state();
  const auto& d = s.device;
  const auto& t = s.health;
  std::string out;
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
  line("Health:", fmt::format("error word {:#018x}, hardware {:#010x}, power {:#04x}", t.error_word,
                              t.hardware_health, t.power_health));
  line("Counters:",
       fmt::format("frames {}, ramps {}, drops {}{}, MCU cycles {}", s.counters.total_frame_count,
                   s.counters.total_ramp_count, s.counters.total_drops_count,
                   s.counters.any_drops_sticky ? " (sticky drop flag set)" : "",
                   s.counters.mcu_cycles_counter));
  line("Peaks/frame:", fmt::format("{}", s.peaks_per_frame));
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
  if (!config) return fail(config.error());
  if (config->observer_only) return fail("an observer cannot send SDL commands");
  static constexpr std::pair<std::string_view, SdlState> kStates[] = {
      {"standby", SdlState::Standby},
      {"warmup", SdlState::WarmUp},
      {"idle", SdlState::Idle},
      {"pointcloud", SdlState::PointCloud},
      {"cooldown", SdlState::CoolDown}};
  auto handle = connect(*config, o.sensor.heartbeat_timeout_s);
  if (!handle) return fail(handle.error());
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
  auto pick = [](std::optional<float> v, float current_value, float fallback) {
    if (v) return *v;
    return current_value > 0 || current_value < 0 ? current_value : fallback;
  };
  float fps = pick(o.fps, current.sdl.frame_rate, 10.0f);
  float hfov = o.hfov_deg ? *o.hfov_deg : current.sdl.hfov;
  float center = o.center_deg ? *o.center_deg : current.sdl.hfov_center;
  float bandwidth = pick(o.bandwidth_ghz, current.sdl.ramp_bandwidth, 6.0f);
  protocol::SdlCommand command;
  if (auto r = command.configure(state, protocol::SdlRampLength::V16_384us, fps, hfov, center,
                                 bandwidth);
      !r) {
    return fail("invalid SDL command: {:#}", r.error());
  }
  std::printf("Sending %s\n", command.to_string().c_str());
  std::fflush(stdout);
  auto status = h.send_sdl_blocking(command, [&h] { return keep_going(h); });
  std::printf("SDL status: %s\n", std::string(sensor::sdl_status_text(status)).c_str());
  if (status != SdlStatus::Applied) {
    return fail("command not applied: {}", sensor::sdl_status_text(status));
  }
  return {};
}

Result<void> run_dump_peaks(const DumpPeaksOptions& o) {
  auto config = load_config(o.sensor);
  if (!config) return fail(config.error());
  auto handle = connect(*config, o.sensor.heartbeat_timeout_s);
  if (!handle) return fail(handle.error());
  HalvexClientHandle& h = **handle;
  if (auto r = ensure_point_cloud(h, config->observer_only); !r) return fail(r.error());
  if (o.out.has_parent_path()) {
    std::error_code ec;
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
    if (!stop_requested && (!keep_going(h) || Clock::now() >= deadline)) {
      h.stop_peak_dump();  // ends at the next frame boundary
      stop_requested = true;
      deadline = Clock::now() + std::chrono::seconds(5);
    } else if (stop_requested && Clock::now() >= deadline) {
      return fail("the peak dump did not finish");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("Peak dump finished%s\n", stop_requested ? " (stopped early)" : "");
  return {};
}

Result<void> run_calibrate(const CalibrateOptions& o) {
  auto config = load_config(o.sensor);
  if (!config) return fail(config.error());
  if (config->observer_only) return fail("an observer cannot calibrate the sensor");
  auto handle = connect(*config, o.sensor.heartbeat_timeout_s);
  if (!handle) return fail(handle.error());
  HalvexClientHandle& h = **handle;
  std::printf("Sensor %s\n", device_line(h.sensor_state()).c_str());
  if (auto r = h.ensure_idle_for_calibration(); !r) return fail("{:#}", r.error());
  if (o.refine) {
    std::printf("Refining the background-noise mask (keep the window covered)...\n");
  } else {
    std::printf("Writing the default background-noise mask...\n");
  }
  std::fflush(stdout);
  auto result =
      o.refine ? h.refine_background_noise(o.iterations) : h.apply_default_background_noise();
  if (!result) return fail("{:#}", result.error());
  std::printf("%s\n", result->c_str());
  return {};
}

}  // namespace orvane::cli
