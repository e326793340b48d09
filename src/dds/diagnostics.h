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
#include "fleet/frame_merger.h"
#include "fleet/merged_cloud.h"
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

// Statuses of one sensor of several: the same statuses with "orvane <frame_id>: " in place of
// "orvane: " in their names, so a monitor keeps them apart.
std::vector<DiagnosticStatus> for_sensor(std::vector<DiagnosticStatus> statuses,
                                         const std::string& frame_id);

// What the merging publisher knows at one moment, besides each sensor's merge counters.
struct MergeSnapshot {
  uint64_t merges = 0;            // clouds merged
  uint64_t clouds_published = 0;  // or written
  uint64_t clouds_complete = 0;   // with every sensor's frame
  uint64_t clouds_dropped = 0;    // met a full queue, or failed to publish
  int64_t frame_period_ns = 0;
  int64_t max_wait_ns = 0;
  // Merge latency (ms, from the last frame of a set to its cloud out) over the period since the
  // previous snapshot; none when no cloud went out.
  std::optional<double> latency_p50_ms, latency_p99_ms;
};

// The merge's part of the report of several sensors:
//   "orvane <frame_id>: merge"  per sensor: frames merged, late, dropped, clouds without it;
//                               WARN when clouds went out without it or a frame of it came late
//                               since the previous snapshot
//   "orvane: merge"             clouds merged, published, complete, dropped, the set's window and
//                               wait, the merge latency; WARN when a cloud was dropped since the
//                               previous snapshot
class MergeDiagnostics {
 public:
  std::vector<DiagnosticStatus> update(const std::vector<std::string>& frame_ids,
                                       const std::vector<fleet::SensorMergeStats>& sensors,
                                       const MergeSnapshot& merge);

 private:
  std::vector<fleet::SensorMergeStats> last_;
  uint64_t last_dropped_ = 0;
};

}  // namespace orvane::dds
