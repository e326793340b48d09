/*
 * Copies frames and merged clouds into the C point records and fills the summary that goes with
 * them. A frame's points pass through the given transform, while a merged cloud's arrays are
 * copied index by index as they stand. Neither writer takes a capacity, so the caller must check
 * the room in its array first.
 */
#include "capi/points_out.h"

#include <cstddef>

#include "fleet/frame_merger.h"
#include "fleet/pose_points.h"

namespace orvane::capi {

// The records are filled by position and read by C callers, so a shifted layout must not compile.
static_assert(sizeof(OrvanePoint) == 32 && offsetof(OrvanePoint, time_offset_ns) == 24 &&
              offsetof(OrvanePoint, sensor) == 28 && offsetof(OrvanePoint, drop_reason) == 30);
static_assert(sizeof(OrvanePointsInfo) == 40 && offsetof(OrvanePointsInfo, sensors_present) == 24);

void write_points(const frame::OrvaneFrameWrapper& frame, const config::RigidTransform& transform,
                  OrvanePoint* out) {
  const fleet::PointTransform t(transform);
  for (const frame::PointDataWrapper& p : frame.points) {
    const auto q = t.apply(p.x, p.y, p.z);
    *out++ = {q[0],
              q[1],
              q[2],
              p.calibrated_reflectance,
              p.radial_vel,
              p.snr_linear,
              p.nanosecs_since_frame,
              0,
              static_cast<uint16_t>(p.drop_reason)};
  }
}

void write_points(const fleet::MergedCloud& c, OrvanePoint* out) {
  // The merged arrays read here carry no drop reason, so each point is marked SUCCESS.
  constexpr auto kValid = static_cast<uint16_t>(frame::DropReason::SUCCESS);
  for (std::size_t i = 0; i < c.size(); ++i) {
    out[i] = {c.x[i],
              c.y[i],
              c.z[i],
              c.intensity[i],
              c.radial_velocity[i],
              c.snr[i],
              c.time_offset_ns[i],
              c.sensor[i],
              kValid};
  }
}

OrvanePointsInfo points_info(const frame::OrvaneFrameWrapper& frame) {
  return {frame.n_points(), fleet::frame_stamp_ns(frame), frame.header.frame_index, 1, 0};
}

OrvanePointsInfo points_info(const fleet::MergedCloud& cloud) {
  return {cloud.size(), cloud.stamp_ns, cloud.sequence,
          static_cast<uint32_t>(cloud.sensors_present()), cloud.latency_ns};
}

}  // namespace orvane::capi
