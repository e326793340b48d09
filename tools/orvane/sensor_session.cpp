/*
 * Turns command-line options into a validated configuration, and that into a running client that
 * has heard its sensor. load_config supplies the configuration; open_sensor connects, announces
 * the sensor and has ensure_point_cloud command it. The demo path first starts an in-process
 * emulator and then goes through the same open_sensor, while start_fleet repeats the announce and
 * PointCloud steps for each client of a fleet. The heartbeat wait in connect and the blocking SDL
 * command poll keep_going, so Ctrl+C or a stopping client can end them early. Errors travel up as
 * Result values, with context added where it is known.
 */
#include "sensor_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "settings.h"
#include "sim/halvex_sim.h"
#include "terminal.h"

namespace orvane::cli {
namespace {

using client::HalvexClientHandle;
using config::HalvexConfig;
using protocol::SdlState;
using sensor::SdlStatus;

// A free UDP port on 127.0.0.1 (the kernel's choice; released again before it is used).
Result<uint16_t> free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("cannot open a UDP socket: {}", std::strerror(errno));
  // Zero-initialised, so sin_port is 0 and bind() lets the kernel pick the port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Reads back the port the kernel picked. It arrives in network byte order, hence ntohs() on
  // return.
  if (rc == 0) rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Saved before close(), which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail("cannot find a free UDP port on 127.0.0.1: {}", std::strerror(err));
  return ntohs(a.sin_port);
}

// Creates and starts the client and waits for its first heartbeat.
Result<std::unique_ptr<HalvexClientHandle>> connect(
    const HalvexConfig& config, double heartbeat_timeout_s,
    const std::optional<CaptureSourceOptions>& capture) {
  // Both branches give the same handle type, so starting and waiting below work alike for a
  // capture and a live sensor.
  auto handle = capture ? HalvexClientHandle::create_from_capture(
                              config, capture->file, {.rate = capture->rate, .loop = capture->loop})
                        : HalvexClientHandle::create(config);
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
    // Ctrl+C also makes the wait fail, so the flag is looked at first; otherwise an interrupted
    // user would be told that the sensor is silent.
    if (interrupted()) return fail("interrupted while waiting for the sensor");
    return fail(
        "sensor silent: {:#} (listening on {}; is the sensor on and streaming to this "
        "host?)",
        r.error(), config.receiver.multicast.bind_addr);
  }
  return handle;
}

// The command for `state` with the sensor's current settings (or the library's default
// settings when the readback is not a complete command).
protocol::SdlCommand command_for(const sensor::SensorState& s, SdlState state) {
  protocol::SdlCommand command;
  if (auto c = s.to_sdl_command()) command = *c;
  // When set_req_state refuses the state, its numeric value is stored as the raw byte instead, so
  // the request still names it.
  if (!command.set_req_state(state)) command.set_req_state_byte(static_cast<uint8_t>(state));
  return command;
}

}  // namespace

Result<void> ensure_point_cloud(HalvexClientHandle& h, bool observer) {
  auto state = h.sensor_state();
  if (state.sdl.state == SdlState::PointCloud) return {};
  if (observer) {
    std::printf("Sensor is in %s; an observer does not command it, waiting for frames\n",
                std::string(protocol::sdl_state_name(state.sdl.state)).c_str());
    return {};
  }
  // The command starts from the settings read back from the sensor, so that asking for PointCloud
  // does not change the others along the way.
  auto status =
      h.send_sdl_blocking(command_for(state, SdlState::PointCloud), [&h] { return keep_going(h); });
  std::printf("PointCloud command: %s\n", std::string(sensor::sdl_status_text(status)).c_str());
  // Flushed so that the outcome shows at once even when stdout is a pipe and fully buffered.
  std::fflush(stdout);
  // Applied is the one status that counts as success; a wait cut short or any other outcome
  // becomes an error for the caller.
  if (status != SdlStatus::Applied) {
    return fail("the sensor did not enter PointCloud: {}", sensor::sdl_status_text(status));
  }
  return {};
}

std::chrono::milliseconds millis(double seconds) {
  // Fractions of a millisecond are cut off: 0.0015 s gives 1 ms. With 0.0 as the first argument,
  // std::max also returns 0.0 for NaN.
  return std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, seconds) * 1000));
}

std::string device_line(const sensor::SensorState& s) {
  return fmt::format("{} (FPGA {}, MCU {})", s.device.device_id_string(),
                     s.device.fpga_version_string(), s.device.mcu_version_string());
}

bool keep_going(const HalvexClientHandle& h) { return !interrupted() && h.is_running(); }

// Later steps win over earlier ones: the file, then the dedicated options, then --set, then
// --observer. An option that was not given leaves the file's value alone.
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
  // Runs after the dedicated options, so a --set for the same field replaces what --sensor, --bind
  // or --interface wrote.
  if (auto r = apply_set_options(config, o.set); !r) return fail(std::move(r.error()));
  // Only ever switches observing on: without the flag, the value from the file or --set stays.
  if (o.observer) config.observer_only = true;
  // Checked last, because only now is the combination of file and options final.
  if (auto valid = config.validate(); !valid) {
    return fail("invalid configuration: {:#}", valid.error());
  }
  return config;
}

Result<std::unique_ptr<HalvexClientHandle>> open_sensor(const HalvexConfig& config,
                                                        double heartbeat_timeout_s,
                                                        SensorStart start) {
  auto handle = connect(config, heartbeat_timeout_s, start.capture);
  if (!handle) return fail(std::move(handle.error()));
  HalvexClientHandle& h = **handle;
  if (start.announce) {
    // Read before any command goes out, so the line shows the state the sensor was found in.
    auto state = h.sensor_state();
    std::printf("%s %s in %s\n", start.capture ? "Replaying sensor" : "Sensor",
                device_line(state).c_str(),
                std::string(protocol::sdl_state_name(state.sdl.state)).c_str());
  }
  // A capture has no sensor to command, so this step is skipped for it even though point_cloud
  // defaults to true.
  if (start.point_cloud && !start.capture) {
    if (auto r = ensure_point_cloud(h, config.observer_only); !r) return fail(std::move(r.error()));
  }
  return handle;
}

// Defaulted here and not in the header, where HalvexSim is only declared: unique_ptr needs the
// complete type to destroy it.
SensorSession::SensorSession() = default;
SensorSession::SensorSession(SensorSession&&) noexcept = default;
SensorSession& SensorSession::operator=(SensorSession&&) noexcept = default;
SensorSession::~SensorSession() {
  // Either pointer may be null: after a move, for a real sensor (no emulator), or when opening
  // failed halfway.
  if (handle) handle->stop();
  if (sim) sim->stop();
}

Result<SensorSession> open_sensor(const SensorOptions& o) {
  auto config = load_config(o);
  if (!config) return fail(std::move(config.error()));
  // Only capture is named, so announce and point_cloud keep their default of true.
  auto handle = open_sensor(*config, o.heartbeat_timeout_s, {.capture = o.capture});
  if (!handle) return fail(std::move(handle.error()));
  SensorSession session;
  session.handle = std::move(*handle);
  return session;
}

Result<SensorSession> open_demo_sensor(double rate) {
  // Declared before anything is started, so an early return once the emulator is up runs the
  // destructor and stops it.
  SensorSession session;
  // The emulator: loopback only, streaming to the address commands come from.
  auto port = free_loopback_port();
  if (!port) return fail(std::move(port.error()));
  sim::HalvexSimConfig sim_config;
  // Port 0 leaves the choice to the system; the actual endpoint is read from control_endpoint()
  // after the start and becomes the client's target.
  sim_config.control_addr = "127.0.0.1:0";
  // Both ends need the same number: the emulator streams to this port and the client binds it
  // below.
  sim_config.stream_port = *port;
  sim_config.multicast_interface = "127.0.0.1";
  // Not PointCloud yet, so ensure_point_cloud has a real command to send, as with a sensor found
  // idle.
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
  // Takes the overload for a ready configuration with its default steps, waiting at most 10 s for
  // the heartbeat.
  auto handle = open_sensor(config, 10);
  if (!handle) return fail(std::move(handle.error()));
  session.handle = std::move(*handle);
  return session;
}

Result<std::vector<config::HalvexConfig>> load_fleet_configs(
    const SensorOptions& options, const std::vector<std::filesystem::path>& files) {
  if (options.sensor || options.bind || options.interface || options.capture) {
    return fail(
        "with several --config, each file names its own sensor: --sensor, --bind, --interface "
        "and --capture apply to one sensor only");
  }
  std::vector<config::HalvexConfig> configs;
  for (const auto& path : files) {
    // A fresh copy for each file, in which only the path differs.
    SensorOptions one = options;
    one.config = path;
    auto config = load_config(one);
    if (!config) return fail(std::move(config.error()).context(path.string()));
    // Keeps the order of the files; later code pairs configs[i] with the fleet's client i.
    configs.push_back(std::move(*config));
  }
  return configs;
}

fleet::FleetSettings fleet_settings(std::optional<double> merge_wait_ms) {
  fleet::FleetSettings settings;
  if (merge_wait_ms) {
    // The cast drops fractions: 12.7 becomes 12 ms.
    settings.max_wait = std::chrono::milliseconds(static_cast<int64_t>(*merge_wait_ms));
  }
  return settings;
}

// `configs` must be the list the fleet was created from, in the same order, since index i is used
// for both.
Result<void> start_fleet(fleet::Fleet& f, const std::vector<config::HalvexConfig>& configs,
                         double heartbeat_timeout_s) {
  if (auto r = f.start(); !r) {
    return fail("cannot start the clients: {:#} (--set KEY=VALUE overrides every file)", r.error());
  }
  if (auto r = f.wait_for_heartbeats(millis(heartbeat_timeout_s)); !r) {
    return fail("sensor silent: {:#} (is every sensor on and streaming to this host?)", r.error());
  }
  for (std::size_t i = 0; i < f.size(); ++i) {
    auto state = f.client(i).sensor_state();
    std::printf("Sensor %zu (%s): %s in %s\n", i, configs[i].frame_id.c_str(),
                device_line(state).c_str(),
                std::string(protocol::sdl_state_name(state.sdl.state)).c_str());
    // Sensors are commanded one after another. The first failure returns, with the sensors before
    // it already commanded and those after it left as they were.
    if (auto r = ensure_point_cloud(f.client(i), configs[i].observer_only); !r) {
      return fail(
          std::move(r.error()).context(fmt::format("sensor {} ({})", i, configs[i].frame_id)));
    }
  }
  std::printf("Merging %zu sensors into %s\n", f.size(), f.parent_frame_id().c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace orvane::cli
