// A frame's ego-motion estimate as a ROS 2 geometry_msgs/msg/TwistWithCovarianceStamped, the
// message of <ns>/ego_velocity that the DDS publisher sends and MCAP bags record.
//
// The twist is the sensor's velocity over ground estimated from the frame's Doppler
// (motion/ego_motion.h), in the sensor frame (the cloud's frame_id), stamped with the frame's
// time stamp. Its linear part carries the estimate and its covariance; the angular part is not
// estimated (one sensor's Doppler cannot see rotation): it is zero with a variance of
// kUnobservedVariance on each axis, which fusion filters read as "no information".
#pragma once

#include "dds/ros_types.h"
#include "motion/ego_motion.h"

namespace orvane::dds {

// The variance given to the twist's angular axes, which the estimate does not observe.
inline constexpr double kUnobservedVariance = 1e6;

// The TwistWithCovarianceStamped of a valid estimate. The message points at `frame_id`, which
// must outlive it.
geometry_msgs_msg_dds__TwistWithCovarianceStamped_ ego_velocity_message(
    const motion::EgoMotion& ego, builtin_interfaces_msg_dds__Time_ stamp, const char* frame_id);

}  // namespace orvane::dds
