// The publisher's health report as ROS 2 diagnostic_msgs/msg/DiagnosticArray messages: what
// rqt_robot_monitor, the diagnostic aggregator and `ros2 topic echo` show.
//
// ClientDiagnostics turns snapshots of a running client (taken once a second) into four
// statuses, each named "orvane: <what>" with the sensor's device ID as hardware_id:
//   sensor     SDL state and status, frame rate, field of view, the six temperatures, error and
//              health words; STALE when no heartbeat arrived for 2 s (or ever), WARN outside
//              PointCloud or with a non-zero error word
//   time sync  quality, offset, round trip, jitter, samples; WARN when Poor or Unsynced (OK
//              for an observer, which does not synchronise)
//   stream     datagrams received and lost, frames published and dropped, subscribers matched;
//              WARN when anything was lost since the previous snapshot
//   link       comms health from the link probes; ERROR when Down, WARN when Degraded
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dds/ros_types.h"
#include "pipeline/halvex_receiver.h"
#include "sensor/comms_monitor.h"
#include "sensor/sensor_state.h"
#include "sensor/time_sync.h"

namespace orvane::dds {

enum class DiagnosticLevel : uint8_t { Ok = 0, Warn = 1, Error = 2, Stale = 3 };

struct DiagnosticStatus {
  DiagnosticLevel level = DiagnosticLevel::Ok;
  std::string name;
  std::string message;
  std::string hardware_id;
  std::vector<std::pair<std::string, std::string>> values;
};

// Builds DiagnosticArray messages that point into the statuses given; the message stays valid
// while those statuses and this builder are unchanged. One thread.
class DiagnosticArrayBuilder {
 public:
  explicit DiagnosticArrayBuilder(std::string frame_id);
  DiagnosticArrayBuilder(const DiagnosticArrayBuilder&) = delete;
  DiagnosticArrayBuilder& operator=(const DiagnosticArrayBuilder&) = delete;

  const diagnostic_msgs_msg_dds__DiagnosticArray_& build(
      const std::vector<DiagnosticStatus>& statuses, builtin_interfaces_msg_dds__Time_ stamp);

 private:
  std::string frame_id_;
  std::vector<diagnostic_msgs_msg_dds__DiagnosticStatus_> status_;
  std::vector<std::vector<diagnostic_msgs_msg_dds__KeyValue_>> values_;
  diagnostic_msgs_msg_dds__DiagnosticArray_ message_{};
};

// What the publisher knows about its client at one moment.
struct ClientSnapshot {
  std::optional<sensor::SensorStateRawV1> raw;  // none before the first heartbeat
  sensor::SensorState state;
  sensor::TimeSyncState sync;
  std::optional<sensor::CommsHealth> comms;  // none for an observer
  pipeline::HalvexReceiverDropsReport drops;
  uint64_t frames_dropped = 0;  // by the publisher's frame subscription (it was too slow)
  uint64_t frames_published = 0;
  uint64_t publish_failures = 0;
  uint32_t subscribers = 0;
  double seconds = 0;  // monotonic time of the snapshot
};

// Keeps what it needs of the previous snapshot to tell fresh losses and a silent sensor.
class ClientDiagnostics {
 public:
  std::vector<DiagnosticStatus> update(const ClientSnapshot& s);

 private:
  uint64_t last_heartbeat_counter_ = 0;
  double last_heartbeat_change_ = 0;
  uint64_t last_lost_ = 0;
  uint64_t last_foreign_ = 0;  // malformed and foreign datagrams at the previous snapshot
  bool first_ = true;
};

// The one status of a recording being replayed.
DiagnosticStatus playback_status(const std::string& file, uint64_t frames_published, uint64_t loops,
                                 uint32_t subscribers);

// The one status of frames exported from a file (a frame log or a capture) into a bag: the
// source, the device and the frames so far.
DiagnosticStatus export_status(const std::string& file, const std::string& device, uint64_t frames);

}  // namespace orvane::dds
