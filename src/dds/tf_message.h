// Sensors' static transforms as a ROS 2 tf2_msgs/msg/TFMessage, as /tf_static carries it: one
// TransformStamped per sensor, from its parent frame (header.frame_id) to the sensor's frame
// (child_frame_id), with the pose's translation and rotation (config/pose_config.h). tf2's
// static broadcaster keeps one message holding every static transform it was given, so a
// process with several sensors sends them all in one message.
//
// Threads: one thread builds; the message stays valid while the builder is unchanged.
#pragma once

#include <string>
#include <vector>

#include "config/pose_config.h"
#include "dds/ros_types.h"

namespace orvane::dds {

struct StaticTransform {
  std::string parent_frame_id;
  std::string frame_id;
  config::RigidTransform transform;
};

class StaticTransformBuilder {
 public:
  explicit StaticTransformBuilder(std::vector<StaticTransform> transforms);
  StaticTransformBuilder(std::string parent_frame_id, std::string frame_id,
                         const config::RigidTransform& transform);
  StaticTransformBuilder(const StaticTransformBuilder&) = delete;
  StaticTransformBuilder& operator=(const StaticTransformBuilder&) = delete;

  // Every transform stamped `stamp`.
  const tf2_msgs_msg_dds__TFMessage_& build(builtin_interfaces_msg_dds__Time_ stamp);

  std::size_t size() const { return transforms_.size(); }

 private:
  std::vector<StaticTransform> transforms_;
  std::vector<geometry_msgs_msg_dds__TransformStamped_> stamped_;
  tf2_msgs_msg_dds__TFMessage_ message_{};
};

}  // namespace orvane::dds
