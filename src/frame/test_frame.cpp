/*
 * Computes a frame of points that all lie at one distance from the origin, with no sensor
 * involved. The size limits are checked before anything is allocated, then the header is filled
 * and the points are appended elevation by elevation. Point (e, a) therefore sits at index e *
 * azimuths + a, and its time offset is derived from that position.
 */
#include "frame/test_frame.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvane::frame {

Result<OrvaneFrameWrapper> create_test_frame(const TestFrameOptions& options) {
  const std::uint32_t elevations = options.elevations;
  const std::uint32_t azimuths = options.azimuths;
  if (elevations > kElevationIndexLimit) return fail("Elevation must be less than 4096");
  // Multiplied in 64 bits so that the limit check sees the true count: 4096 elevations x 2097152
  // azimuths is 2^33, which would wrap to 0 in 32 bits.
  const std::uint64_t n = std::uint64_t{elevations} * azimuths;
  if (n > kMaxTestFramePoints) {
    return fail("A test frame holds at most {} points, not {} ({} elevations x {} azimuths)",
                kMaxTestFramePoints, n, elevations, azimuths);
  }

  OrvaneFrameWrapper frame;
  OrvaneHeaderWrapper& h = frame.header;
  h.timestamp_seconds = options.timestamp_seconds;
  h.timestamp_nanoseconds = options.timestamp_nanoseconds;
  h.frame_index = options.frame_index;
  h.message_type = MessageType::ORVANE_FRAME;
  h.device_type = kDeviceTypeSim;
  h.device_number = 1;
  h.proto_version = kProtoVersion;
  h.api_version = kApiVersion;
  frame.points.reserve(n);

  constexpr double kDegToRad = std::numbers::pi / 180.0;
  const double range = options.range;
  // Dividing by count - 1 puts the first and last lines on the edges: 32 elevations give steps of
  // 45/31 degrees, from -22.5 to +22.5. A count of 1 divides by 1 and yields only the lower edge.
  const double elevation_step = 45.0 / std::max<std::uint32_t>(elevations - 1, 1);
  const double azimuth_step = 90.0 / std::max<std::uint32_t>(azimuths - 1, 1);
  for (std::uint32_t e = 0; e < elevations; ++e) {
    const double theta = e * elevation_step - 22.5;
    const double cos_theta = std::cos(theta * kDegToRad);
    const double sin_theta = std::sin(theta * kDegToRad);
    for (std::uint32_t a = 0; a < azimuths; ++a) {
      const double phi = a * azimuth_step - 45.0;
      PointDataWrapper p;
      if (auto r = p.set_point_index_components(a, e); !r) return fail(std::move(r.error()));
      // The integer division gives eight consecutive points one time: points 0 to 7 get 0, points
      // 8 to 15 get 16384.
      p.nanosecs_since_frame = static_cast<std::uint32_t>(16384 * (frame.points.size() / 8));
      p.x = static_cast<float>(range * cos_theta * std::cos(phi * kDegToRad));
      p.y = static_cast<float>(range * cos_theta * std::sin(phi * kDegToRad));
      p.z = static_cast<float>(range * sin_theta);
      p.snr_linear = 10.0f;
      p.noise_mean_estimate = 1.0f;
      p.drop_reason = DropReason::SUCCESS;
      // Both bounds are strict, and a rejected point keeps its place and coordinates, so the point
      // count does not depend on drop_center.
      if (options.drop_center && std::abs(theta) < 5.625 && std::abs(phi) < 11.25) {
        p.drop_reason = DropReason::REJECTED;
        p.snr_linear = 0.0f;
      }
      frame.points.push_back(p);
    }
  }
  return frame;
}

OrvaneFrameWrapper create_default_frame() { return OrvaneFrameWrapper{}; }

}  // namespace orvane::frame
