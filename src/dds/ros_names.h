// ROS 2 names of the topics we publish and record: <ns>/points, <ns>/diagnostics,
// <ns>/ego_velocity, /tf_static.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace orvane::dds {

inline constexpr std::string_view kDefaultNamespace = "/orvane";
inline constexpr std::string_view kPointsTopic = "points";
inline constexpr std::string_view kDiagnosticsTopic = "diagnostics";
inline constexpr std::string_view kEgoVelocityTopic = "ego_velocity";
inline constexpr std::string_view kTfStaticTopic = "/tf_static";

// The ROS topic <ns>/<name>: "/ns/name". `ns` is "" or "/", or one or more "/segment"s of
// letters, digits and underscores, each not starting with a digit; anything else is refused
// with the reason.
Result<std::string> ros_name(std::string_view ns, std::string_view name);

// The ROS namespace of a sensor's own topics among several: "<ns>/<frame_id>". Fails when the
// frame_id is not a ROS name segment (letters, digits and '_', not starting with a digit).
Result<std::string> sensor_namespace(std::string_view ns, std::string_view frame_id);

}  // namespace orvane::dds
