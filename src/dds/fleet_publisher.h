// FleetPublisher: several sensors of one process (a fleet, fleet/fleet.h) on DDS as ROS 2 topics,
// all on one participant:
//
//   <ns>/<sensor>/points        sensor_msgs/msg/PointCloud2   each sensor's frames in its own
//                               frame (dds/point_cloud.h), as a single sensor's <ns>/points
//   <ns>/<sensor>/ego_velocity  geometry_msgs/msg/TwistWithCovarianceStamped  with `motion`: each
//                               sensor's velocity from its frame's Doppler, in its frame
//   <ns>/points                 sensor_msgs/msg/PointCloud2   the merged clouds in the parent
//                               frame, with each point's sensor (dds/merged_point_cloud.h)
//   <ns>/diagnostics            diagnostic_msgs/msg/DiagnosticArray   every sensor's health and
//                               merge counters and the merge's, as often as the caller writes it
//   /tf_static                  tf2_msgs/msg/TFMessage   every sensor's pose in one message,
//                               written once (reliable, transient local, keep last 1)
//
// <sensor> is the sensor's frame_id, which must be a ROS name segment (letters, digits and
// underscores, not starting with a digit) for the topic to exist.
//
// Threads: one thread publishes; the counters and subscribers() may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/motion_config.h"
#include "config/pose_config.h"
#include "dds/merged_point_cloud.h"
#include "dds/publisher.h"
#include "fleet/merged_cloud.h"

namespace orvane::dds {

struct FleetSensor {
  std::string frame_id;
  std::string parent_frame_id;
  config::PoseConfig pose;
};

struct FleetPublisherOptions {
  uint32_t domain = 0;
  std::string ns{kDefaultNamespace};
  bool reliable = false;  // every points topic; ROS 2's sensor-data profile when false
  bool network = false;
  bool valid_only = false;     // the per-sensor clouds (merged clouds hold valid points only)
  bool motion_fields = false;  // the per-sensor clouds
  std::optional<config::MotionConfig> motion = config::MotionConfig{};
  std::vector<FleetSensor> sensors;  // in the fleet's order: index = the points' sensor field
};

class FleetPublisher {
 public:
  // Checks every sensor's name (an error names the sensor), joins the domain, creates every
  // topic and writes /tf_static.
  static Result<std::unique_ptr<FleetPublisher>> create(const FleetPublisherOptions& options);
  FleetPublisher(const FleetPublisher&) = delete;
  FleetPublisher& operator=(const FleetPublisher&) = delete;
  ~FleetPublisher();

  std::size_t size() const { return sensors_.size(); }
  // Sensor k's publisher (<ns>/<sensor>/points and ego velocity).
  FramePublisher& sensor(std::size_t k) { return *sensors_.at(k); }
  const FramePublisher& sensor(std::size_t k) const { return *sensors_.at(k); }

  // Builds the merged cloud's PointCloud2 and writes it, with `completed_ns` (wall clock) as the
  // source time stamp. A failure is counted and the cloud lost, as FramePublisher::publish.
  Result<void> publish_merged(const fleet::MergedCloud& cloud, int64_t completed_ns);
  Result<void> publish_diagnostics(const std::vector<DiagnosticStatus>& statuses, int64_t now_ns);

  // Readers of <ns>/points matched right now.
  uint32_t subscribers() const;
  uint64_t clouds_published() const { return clouds_published_.load(std::memory_order_relaxed); }
  uint64_t publish_failures() const { return publish_failures_.load(std::memory_order_relaxed); }
  const std::string& points_topic() const { return points_topic_; }
  const std::string& diagnostics_topic() const { return diagnostics_topic_; }
  const NetworkChoice& network() const { return participant_->network(); }

 private:
  FleetPublisher() = default;

  std::shared_ptr<Participant> participant_;
  std::vector<std::unique_ptr<FramePublisher>> sensors_;
  std::unique_ptr<StaticTransformPublisher> tf_;
  MergedCloudBuilder merged_;
  std::optional<DiagnosticArrayBuilder> diagnostics_;  // in the parent frame
  CdrBuffer cdr_;
  RawCdrType cloud_type_{sensor_msgs_msg_dds__PointCloud2__desc.m_typename};
  RawCdrType diagnostics_type_{diagnostic_msgs_msg_dds__DiagnosticArray__desc.m_typename};
  std::string points_topic_, diagnostics_topic_;
  dds_entity_t points_writer_ = 0, diagnostics_writer_ = 0;
  std::atomic<uint64_t> clouds_published_{0}, publish_failures_{0};
};

}  // namespace orvane::dds
