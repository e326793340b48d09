/*
 * Rounds a sensor's pose to float once, then applies it to point positions to bring them into the
 * parent frame.
 */
#include "fleet/pose_points.h"

#include <algorithm>

namespace orvane::fleet {

PointTransform::PointTransform(const config::RigidTransform& t) {
  for (std::size_t i = 0; i < 9; ++i) m_[i] = static_cast<float>(t.matrix[i]);
  for (std::size_t i = 0; i < 3; ++i) t_[i] = static_cast<float>(t.translation[i]);
}

void positions_in_parent(std::span<const frame::PointDataWrapper> points,
                         const config::RigidTransform& transform, std::span<float> out_xyz) {
  const PointTransform t(transform);
  // The shorter side sets the count: 10 points with room for 20 floats give 6 positions, never a
  // partial one.
  const std::size_t n = std::min(points.size(), out_xyz.size() / 3);
  for (std::size_t i = 0; i < n; ++i) {
    const frame::PointDataWrapper& p = points[i];
    const auto q = t.apply(p.x, p.y, p.z);
    out_xyz[3 * i] = q[0];
    out_xyz[3 * i + 1] = q[1];
    out_xyz[3 * i + 2] = q[2];
  }
}

}  // namespace orvane::fleet
