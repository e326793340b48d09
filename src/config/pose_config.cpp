/*
 * Checks a sensor pose and its frame names, and turns the pose into a quaternion, a matrix and a
 * translation. The conversion checks nothing itself, so the pose should have passed validate()
 * first: a NaN angle would reach every element of the rotation. Quaternion and matrix come from
 * the same half-angle terms and so describe the same turn.
 */
#include "config/pose_config.h"

#include <cmath>
#include <numbers>

#include "config/float_text.h"

namespace orvane::config {

Result<void> PoseConfig::validate() const {
  Result<void> result;
  visit(*this, [&](std::string_view name, float value) {
    // visit goes through every field regardless, so the first error is kept by skipping the fields
    // after it.
    if (!result) return;
    const bool angle = name.ends_with("_deg");
    // The name's suffix picks the limit: 400 passes for z (1000 m) but fails for yaw_deg (360
    // degrees).
    const float limit = angle ? kMaxPoseAngleDeg : kMaxPoseOffsetM;
    if (!(std::isfinite(value) && std::fabs(value) <= limit)) {
      result = fail("pose.{} must be finite and within +-{:g} {}, got {}", name, limit,
                    angle ? "degrees" : "m", float_display(value));
    }
  });
  return result;
}

RigidTransform to_transform(const PoseConfig& pose) {
  constexpr double kRad = std::numbers::pi / 180.0;
  const double hr = 0.5 * pose.roll_deg * kRad;
  const double hp = 0.5 * pose.pitch_deg * kRad;
  const double hy = 0.5 * pose.yaw_deg * kRad;
  const double cr = std::cos(hr), sr = std::sin(hr);
  const double cp = std::cos(hp), sp = std::sin(hp);
  const double cy = std::cos(hy), sy = std::sin(hy);
  RigidTransform t;
  // q = qz(yaw) * qy(pitch) * qx(roll): fixed axes x, then y, then z.
  const double qx = sr * cp * cy - cr * sp * sy;
  const double qy = cr * sp * cy + sr * cp * sy;
  const double qz = cr * cp * sy - sr * sp * cy;
  const double qw = cr * cp * cy + sr * sp * sy;
  t.rotation = {qx, qy, qz, qw};
  // Needs no normalising, as q is a product of unit quaternions. Yaw 90 alone gives q = (0, 0,
  // 0.707, 0.707) and maps (1, 0, 0) to (0, 1, 0).
  t.matrix = {
      1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qz * qw),     2 * (qx * qz + qy * qw),
      2 * (qx * qy + qz * qw),     1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qx * qw),
      2 * (qx * qz - qy * qw),     2 * (qy * qz + qx * qw),     1 - 2 * (qx * qx + qy * qy)};
  t.translation = {pose.x, pose.y, pose.z};
  return t;
}

Result<void> validate_frame_id(std::string_view key, const std::string& frame_id) {
  if (frame_id.empty()) return fail("{} must not be empty", key);
  // front() relies on the empty check above. The loop below accepts '/', so a leading one has to
  // be caught here.
  if (frame_id.front() == '/') {
    return fail("{} must not start with '/' (tf2 names frames without it), got \"{}\"", key,
                frame_id);
  }
  for (const char c : frame_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == '/';
    if (!ok) {
      return fail("{} may hold only letters, digits and \"_-./\"", key);
    }
  }
  return {};
}

}  // namespace orvane::config
