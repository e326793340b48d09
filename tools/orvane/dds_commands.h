// The orvane subcommands that put frames on DDS as ROS 2 topics and read them back: publish and
// subscribe.
//
// Both stay on loopback unless --network, CYCLONEDDS_URI or a ROS setting says otherwise (the
// order is in dds/network.h and README.md), and print where they are reachable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sensor_commands.h"
#include "subcommand.h"
#include "support/error.h"

namespace orvane::cli {

struct PublishOptions {
  SensorOptions sensor;
  // Every --config given; with two or more, one client per file on one runtime (a fleet):
  // per-sensor topics <ns>/<frame_id>/..., the merged cloud on <ns>/points.
  std::vector<std::filesystem::path> configs;
  std::optional<double> merge_wait_ms;  // the fleet's wait for a set's missing frames
  std::string ns = "/orvane";
  std::optional<std::string> frame_id;  // instead of the configuration's (one sensor)
  std::optional<uint32_t> domain;       // ROS_DOMAIN_ID (else 0) when absent
  bool reliable = false;
  bool network = false;  // beyond loopback (Cyclone's defaults)
  bool valid_only = false;
  bool ego_velocity = true;    // <ns>/ego_velocity from each frame's Doppler
  bool motion_fields = false;  // velocity_over_ground and moving in every cloud
  // Replay instead of a live sensor.
  std::optional<std::filesystem::path> recording;
  double rate = 1.0;
  bool loop = false;
  // Limits (the default runs until Ctrl+C).
  std::optional<uint64_t> frames;
  std::optional<double> duration_s;
  uint32_t wait_subscribers = 0;  // publish nothing before this many subscribers matched
};
// Publishes <ns>/points, <ns>/diagnostics (once a second) and /tf_static with a live status
// line; with several configurations, each sensor's topics and the merged cloud.
Result<void> run_publish(const PublishOptions& options);

struct SubscribeOptions {
  std::string ns = "/orvane";
  std::optional<uint32_t> domain;
  bool reliable = false;
  bool network = false;
  std::optional<uint64_t> count;
  std::optional<double> timeout_s;  // give up when no cloud arrives for this long
  double delay_ms = 0;              // hold each cloud this long (a slow consumer)
  bool ego_velocity = false;        // also print <ns>/ego_velocity
};
// One line per cloud received, then a summary with losses and latency.
Result<void> run_subscribe(const SubscribeOptions& options);

Subcommand register_publish(CLI::App& app);
Subcommand register_subscribe(CLI::App& app);

}  // namespace orvane::cli
