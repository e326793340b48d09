// The steps every sensor subcommand takes before its own work (shared with publish): the
// configuration, a started client that has heard the sensor, and the sensor in PointCloud.
#pragma once

#include <memory>
#include <string>

#include "client/halvex_client_handle.h"
#include "config/halvex_config.h"
#include "sensor_commands.h"
#include "support/error.h"

namespace orvane::cli {

// The --config file (library defaults without it), with --observer applied.
Result<config::HalvexConfig> load_config(const SensorOptions& options);

// Creates and starts the client and waits up to `heartbeat_timeout_s` for its first heartbeat
// (Ctrl+C ends the wait).
Result<std::unique_ptr<client::HalvexClientHandle>> connect(const config::HalvexConfig& config,
                                                            double heartbeat_timeout_s);

// "HVX-30-000 (FPGA v1.3.3, MCU v2.0.1)".
std::string device_line(const sensor::SensorState& s);

// Puts the sensor into PointCloud unless it is there already; an observer only says it waits.
Result<void> ensure_point_cloud(client::HalvexClientHandle& h, bool observer);

// Neither Ctrl+C nor the client's own shutdown has happened.
bool keep_going(const client::HalvexClientHandle& h);

}  // namespace orvane::cli
