#include "view_message.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace orvane::view {
namespace {

template <typename T>
void put(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

int64_t timestamp_ns(const frame::OrvaneHeaderWrapper& h) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t ns = 0;
  if (__builtin_mul_overflow(h.timestamp_seconds, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, int64_t{h.timestamp_nanoseconds}, &ns)) {
    return h.timestamp_seconds < 0 ? kMin : kMax;
  }
  return ns;
}

// What encode_frame writes per point into each array.
static_assert(point_array(PointField::kPosition).bytes_per_point() == 3 * sizeof(float));
static_assert(point_array(PointField::kVelocity).bytes_per_point() == sizeof(float));
static_assert(point_array(PointField::kReflectance).bytes_per_point() == sizeof(float));
static_assert(point_array(PointField::kRange).bytes_per_point() == sizeof(float));
static_assert(point_array(PointField::kStatus).bytes_per_point() == sizeof(uint8_t));
static_assert(point_array(PointField::kMotion).bytes_per_point() == sizeof(uint8_t));

}  // namespace

void encode_frame(const frame::OrvaneFrameWrapper& frame, const FrameMessageInfo& info,
                  std::vector<uint8_t>& out) {
  const size_t n = frame.points.size();
  out.resize(frame_message_size(n));
  uint8_t* h = out.data();
  constexpr const FrameHeaderOffsets& at = kHeaderOffsets;
  put<uint32_t>(h + at.magic, kFrameMagic);
  put<uint32_t>(h + at.header_bytes, static_cast<uint32_t>(kFrameHeaderBytes));
  put<uint32_t>(h + at.frame_index, frame.header.frame_index);
  put<uint32_t>(h + at.points, static_cast<uint32_t>(n));
  put<uint32_t>(h + at.valid, static_cast<uint32_t>(frame.n_valid_points()));
  put<uint32_t>(h + at.flags, info.recording ? kFlagRecording : 0);
  put<int64_t>(h + at.timestamp_ns, timestamp_ns(frame.header));
  put<uint64_t>(h + at.sequence, info.sequence);
  put<uint32_t>(h + at.position, info.recording ? info.recording->first : 0);
  put<uint32_t>(h + at.count, info.recording ? info.recording->second : 0);
  const motion::MotionResult* m =
      info.motion != nullptr && info.motion->labels.size() == n ? info.motion : nullptr;
  for (size_t a = 0; a < 3; ++a) {
    put<float>(h + at.ego_velocity + 4 * a, m != nullptr ? static_cast<float>(m->ego.velocity[a])
                                                         : std::numeric_limits<float>::quiet_NaN());
  }
  put<uint32_t>(h + at.ego_status,
                m != nullptr ? static_cast<uint32_t>(m->ego.status) : kEgoNotEstimated);

  uint8_t* xyz = h + point_array_offset(PointField::kPosition, n);
  uint8_t* velocity = h + point_array_offset(PointField::kVelocity, n);
  uint8_t* reflectance = h + point_array_offset(PointField::kReflectance, n);
  uint8_t* range = h + point_array_offset(PointField::kRange, n);
  uint8_t* status = h + point_array_offset(PointField::kStatus, n);
  uint8_t* labels = h + point_array_offset(PointField::kMotion, n);
  for (size_t i = 0; i < n; ++i) {
    const auto& p = frame.points[i];
    const float position[3] = {p.x, p.y, p.z};
    std::memcpy(xyz + sizeof position * i, position, sizeof position);
    put<float>(velocity + 4 * i, p.radial_vel);
    put<float>(reflectance + 4 * i, p.calibrated_reflectance);
    put<float>(range + 4 * i, std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z));
    status[i] = static_cast<uint8_t>(p.drop_reason);
    labels[i] = m != nullptr ? static_cast<uint8_t>(m->labels[i]) : 0;
  }
}

}  // namespace orvane::view
