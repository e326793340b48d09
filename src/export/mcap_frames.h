// McapFrameWriter: frames as a ROS 2 bag in one MCAP file, on the topics `orvane publish` uses:
//
//   <ns>/points       sensor_msgs/msg/PointCloud2          one message per frame
//   <ns>/diagnostics  diagnostic_msgs/msg/DiagnosticArray  as often as the caller writes them
//   /tf_static        tf2_msgs/msg/TFMessage               once, before the first frame: the
//                                                          pose's transform from
//                                                          parent_frame_id to frame_id
//   <ns>/ego_velocity geometry_msgs/msg/TwistWithCovarianceStamped  with `motion`: one per frame
//                                                          with a valid ego-motion estimate
//                                                          (dds/ego_velocity.h), as the
//                                                          publisher sends it
//
// Each message's data is the CDR the DDS publisher sends for it (same builders, same
// serialiser: dds/ros_cdr.h). Log time is when the frame was complete on the host, publish time
// the frame's stamp (both ns since the epoch); diagnostics carry their own time for both.
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/motion_config.h"
#include "config/pose_config.h"
#include "dds/diagnostics.h"
#include "dds/ego_velocity.h"
#include "dds/point_cloud.h"
#include "dds/ros_cdr.h"
#include "dds/ros_names.h"
#include "dds/tf_message.h"
#include "export/mcap_writer.h"
#include "export/ros2_messages.h"
#include "frame/frame.h"
#include "motion/ego_motion.h"

namespace orvane::exporter {

struct McapFrameOptions {
  std::string ns{dds::kDefaultNamespace};
  std::string frame_id{dds::kDefaultFrameId};
  std::string parent_frame_id{"base_link"};
  config::PoseConfig pose;
  bool valid_only = false;  // leave invalid points out of the clouds
  // Estimate each frame's ego motion and record it on <ns>/ego_velocity (and in the clouds'
  // motion fields with motion_fields, dds/point_cloud.h); none: neither.
  std::optional<config::MotionConfig> motion = config::MotionConfig{};
  bool motion_fields = false;
  McapOptions mcap;
};

class McapFrameWriter {
 public:
  // Validates the names and the pose, creates the file and registers the three topics.
  static Result<std::unique_ptr<McapFrameWriter>> create(const std::filesystem::path& target,
                                                         bool replace, McapFrameOptions options);
  McapFrameWriter(const McapFrameWriter&) = delete;
  McapFrameWriter& operator=(const McapFrameWriter&) = delete;

  // One more topic (its schema written once per type); the channel id for write().
  Result<uint16_t> add_topic(const RosTopic& topic);
  // One message of a topic added: its CDR bytes (encapsulation header first).
  Result<void> write(uint16_t channel, int64_t log_time_ns, int64_t publish_time_ns,
                     std::span<const uint8_t> cdr);

  // The frame's PointCloud2 (after /tf_static, the first time).
  Result<void> write_frame(const frame::OrvaneFrameWrapper& frame, int64_t completed_ns);
  // One DiagnosticArray stamped `now_ns`.
  Result<void> write_diagnostics(const std::vector<dds::DiagnosticStatus>& statuses,
                                 int64_t now_ns);
  // Finishes the file (McapWriter::finish).
  Result<void> finish();

  uint64_t frames() const { return frames_; }
  // Frames whose ego motion had no valid estimate (no twist written); 0 without motion.
  uint64_t twists_withheld() const { return twists_withheld_; }
  const McapStats& stats() const { return mcap_->stats(); }
  const std::string& points_topic() const { return points_topic_; }

 private:
  McapFrameWriter(McapFrameOptions options, std::unique_ptr<McapWriter> mcap);

  McapFrameOptions options_;
  std::unique_ptr<McapWriter> mcap_;
  Ros2Topics topics_{*mcap_};
  dds::PointCloudBuilder cloud_;
  dds::DiagnosticArrayBuilder diagnostics_;
  dds::StaticTransformBuilder transform_;
  dds::CdrBuffer cdr_;
  std::string points_topic_;
  uint16_t points_ = 0, diagnostics_channel_ = 0, tf_static_ = 0, ego_velocity_ = 0;
  std::optional<motion::EgoMotionEstimator> estimator_;
  motion::MotionResult motion_result_;
  bool tf_written_ = false;
  uint64_t frames_ = 0, twists_withheld_ = 0;
};

// Nanoseconds since the epoch of a ROS time.
int64_t nanoseconds_of(const builtin_interfaces_msg_dds__Time_& t);

}  // namespace orvane::exporter
