// Where the sensor sits: its pose in a parent frame (the vehicle's or robot's, "base_link" by
// default), and the names of both frames as ROS 2 tools know them (tf2, rviz2, Foxglove).
//
// The pose maps the sensor's coordinates into the parent frame: p_parent = R * p_sensor + t,
// with t = (x, y, z) in metres and R made from roll, pitch and yaw (degrees) as ROS makes it
// from a URDF origin or tf2's setRPY: a rotation about the fixed x axis by roll, then about the
// fixed y axis by pitch, then about the fixed z axis by yaw (R = Rz(yaw) * Ry(pitch) * Rx(roll)).
// Frames keep the sensor's coordinates; what publishes or merges them applies the pose.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "support/error.h"

namespace orvane::config {

// The largest accepted offset along each axis, metres, and turn about each axis, degrees.
inline constexpr float kMaxPoseOffsetM = 1000.0f;
inline constexpr float kMaxPoseAngleDeg = 360.0f;

struct PoseConfig {
  static constexpr std::string_view kTypeName = "PoseConfig";

  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float roll_deg = 0.0f;
  float pitch_deg = 0.0f;
  float yaw_deg = 0.0f;

  // Every value finite; offsets within +-kMaxPoseOffsetM, angles within +-kMaxPoseAngleDeg.
  Result<void> validate() const;

  template <typename Self, typename F>
  static void visit(Self& self, F&& f) {
    f("x", self.x);
    f("y", self.y);
    f("z", self.z);
    f("roll_deg", self.roll_deg);
    f("pitch_deg", self.pitch_deg);
    f("yaw_deg", self.yaw_deg);
  }
  friend bool operator==(const PoseConfig&, const PoseConfig&) = default;
};

// A rigid transform in double precision: rotation as a unit quaternion (x, y, z, w, the order
// of geometry_msgs/msg/Quaternion) and as a row-major matrix, and the translation.
struct RigidTransform {
  std::array<double, 4> rotation{0, 0, 0, 1};
  std::array<double, 9> matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::array<double, 3> translation{0, 0, 0};

  // R * p + t.
  std::array<double, 3> apply(const std::array<double, 3>& p) const {
    const auto& m = matrix;
    return {m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + translation[0],
            m[3] * p[0] + m[4] * p[1] + m[5] * p[2] + translation[1],
            m[6] * p[0] + m[7] * p[1] + m[8] * p[2] + translation[2]};
  }
  bool is_identity() const {
    return rotation == std::array<double, 4>{0, 0, 0, 1} &&
           translation == std::array<double, 3>{0, 0, 0};
  }
};

// The transform the pose describes (sensor coordinates to parent coordinates).
RigidTransform to_transform(const PoseConfig& pose);

// A frame name as tf2 accepts it: not empty, no leading '/', and only letters, digits and
// "_-./". `key` names the key in the error.
Result<void> validate_frame_id(std::string_view key, const std::string& frame_id);

}  // namespace orvane::config
