// The steps every subcommand that drives a sensor takes before its own work (shared with publish
// and view): the configuration, a started client that has heard the sensor, and the sensor in
// PointCloud.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/halvex_client_handle.h"
#include "config/halvex_config.h"
#include "fleet/fleet.h"
#include "sensor_commands.h"
#include "support/error.h"

namespace orvane::sim {
class HalvexSim;
}

namespace orvane::cli {

// The --config file (library defaults without it), with --sensor, --bind, --interface, --set
// and --observer applied, validated.
Result<config::HalvexConfig> load_config(const SensorOptions& options);

// What open_sensor does once the client has heard the sensor.
struct SensorStart {
  // Prints "Sensor HVX-30-000 (FPGA v1.3.3, MCU v2.0.1) in Idle".
  bool announce = true;
  // Puts the sensor into PointCloud unless it is there already; an observer only says it waits.
  bool point_cloud = true;
  // Replays this capture instead of a sensor: an observer, nothing is sent anywhere.
  std::optional<CaptureSourceOptions> capture{};
};

// Creates and starts the client for `config`, waits up to `heartbeat_timeout_s` for its first
// heartbeat (Ctrl+C ends the wait), then takes the steps `start` names. Every subcommand that
// starts a sensor client goes through here.
Result<std::unique_ptr<client::HalvexClientHandle>> open_sensor(const config::HalvexConfig& config,
                                                                double heartbeat_timeout_s,
                                                                SensorStart start = {});

// A started client that receives frames, and the in-process emulator it streams from when it
// is a demo. Destruction stops the client, then the emulator.
struct SensorSession {
  std::unique_ptr<sim::HalvexSim> sim;  // absent for a real sensor
  std::unique_ptr<client::HalvexClientHandle> handle;

  SensorSession();
  SensorSession(SensorSession&&) noexcept;
  SensorSession& operator=(SensorSession&&) noexcept;
  ~SensorSession();
};

// The sensor the options name, announced and in PointCloud unless the client only observes.
Result<SensorSession> open_sensor(const SensorOptions& options);
// The emulator on 127.0.0.1 (its scene: a hall with a moving box) running at `rate` times real
// time, and a loopback client in PointCloud. Prints where the emulator listens and the sensor's
// state.
Result<SensorSession> open_demo_sensor(double rate);

// Puts the sensor into PointCloud unless it is there already; an observer only says it waits.
Result<void> ensure_point_cloud(client::HalvexClientHandle& h, bool observer);

// "HVX-30-000 (FPGA v1.3.3, MCU v2.0.1)".
std::string device_line(const sensor::SensorState& s);

// Several sensors (--config more than once): each file's configuration, with --set and
// --observer applied to every one. The single-sensor options (--sensor, --bind, --interface,
// --capture) are refused: each file names its own sensor.
Result<std::vector<config::HalvexConfig>> load_fleet_configs(
    const SensorOptions& options, const std::vector<std::filesystem::path>& files);

// The fleet's settings with --merge-wait (milliseconds; absent: the fleet's default).
fleet::FleetSettings fleet_settings(std::optional<double> merge_wait_ms);

// Starts the fleet's clients, waits up to `heartbeat_timeout_s` for every sensor's heartbeat and
// puts each into PointCloud (an observer only waits), printing "Sensor K (frame_id): device in
// STATE" for each and then "Merging N sensors into PARENT".
Result<void> start_fleet(fleet::Fleet& fleet, const std::vector<config::HalvexConfig>& configs,
                         double heartbeat_timeout_s);

// An option's seconds as a wait (a negative value waits not at all).
std::chrono::milliseconds millis(double seconds);

// Neither Ctrl+C nor the client's own shutdown has happened.
bool keep_going(const client::HalvexClientHandle& h);

}  // namespace orvane::cli
