// The sensor's static transform as a ROS 2 tf2_msgs/msg/TFMessage, as /tf_static carries it:
// one TransformStamped from the parent frame (header.frame_id) to the sensor's frame
// (child_frame_id), with the pose's translation and rotation (config/pose_config.h).
//
// Threads: one thread builds; the message stays valid while the builder is unchanged.
#pragma once

#include <string>

#include "config/pose_config.h"
#include "dds/ros_types.h"

namespace orvane::dds {

class StaticTransformBuilder {
 public:
  StaticTransformBuilder(std::string parent_frame_id, std::string frame_id,
                         const config::RigidTransform& transform);
  StaticTransformBuilder(const StaticTransformBuilder&) = delete;
  StaticTransformBuilder& operator=(const StaticTransformBuilder&) = delete;

  const tf2_msgs_msg_dds__TFMessage_& build(builtin_interfaces_msg_dds__Time_ stamp);

 private:
  std::string parent_, child_;
  geometry_msgs_msg_dds__TransformStamped_ transform_{};
  tf2_msgs_msg_dds__TFMessage_ message_{};
};

}  // namespace orvane::dds
