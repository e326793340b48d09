/*
 * Turns one sensor's frame or a merged cloud into the bytes a page decodes. Both encoders size the
 * caller's buffer first, then fill the header and then the point arrays, taking each position from
 * the offset tables in the header file. A merged cloud also needs a pass over its sensor names
 * before sizing, because the names decide where the points start. Nothing is kept between calls
 * except what the caller's buffer holds, and each call overwrites that.
 */
#include "view_message.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

namespace orvane::view {
namespace {

// Callers spell out T, since its width decides how many bytes are written. The bytes go out in the
// host's order, so the little-endian layout relies on a little-endian host.
template <typename T>
void put(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

int64_t timestamp_ns(const frame::OrvaneHeaderWrapper& h) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t ns = 0;
  // Both steps are checked because either can leave the int64 range: 10'000'000'000 s would be
  // 10^19 ns, above the maximum of about 9.22 × 10^18, and gives kMax. The sign of the seconds
  // picks the end to saturate at.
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

static_assert(kSensorArray.bytes_per_point() == sizeof(uint8_t));
static_assert(kSensorTableOffset % 4 == 0 && kSensorEntryBytes % 4 == 0);
// The pose is copied as two whole float arrays, so position (12 to 23) and rotation (24 to 39)
// must fill the space up to name_bytes at 40 exactly.
static_assert(kSensorEntry.rotation == kSensorEntry.position + 3 * sizeof(float) &&
              kSensorEntry.name_bytes == kSensorEntry.rotation + 4 * sizeof(float));

// Rounds up to a multiple of 4: 5 gives 8, while 4 and 0 stay as they are.
size_t padded(size_t bytes) { return (bytes + 3) & ~size_t{3}; }

}  // namespace

void encode_merged(const fleet::MergedCloud& cloud, const MergedMessageInfo& info,
                   std::vector<uint8_t>& out) {
  const size_t n = cloud.size();
  const size_t sensors = std::min(cloud.sources.size(), kMaxMergedSensors);
  // Gives an empty name when the cloud has no name list or a shorter one. The result is a view
  // into the cloud's own strings, and both the sizing and the writing loop use it, so their
  // lengths agree.
  auto name_of = [&cloud](size_t k) -> std::string_view {
    if (!cloud.sensor_names || k >= cloud.sensor_names->size()) return {};
    std::string_view name = (*cloud.sensor_names)[k];
    return name.substr(0, std::min(name.size(), kMaxSensorNameBytes));
  };
  // Two sensors with names of 5 and 8 bytes give 64 + 4 + (44 + 8) + (44 + 8) = 172.
  size_t header_bytes = kSensorTableOffset + kSensorCountBytes;
  for (size_t k = 0; k < sensors; ++k)
    header_bytes += kSensorEntryBytes + padded(name_of(k).size());
  // The zero fill matters when the buffer is reused: the recording fields, the name padding and
  // the motion labels are not written below.
  out.assign(header_bytes + n * (kBytesPerPoint + kSensorArray.bytes_per_point()), 0);

  uint8_t* h = out.data();
  constexpr const FrameHeaderOffsets& at = kHeaderOffsets;
  put<uint32_t>(h + at.magic, kFrameMagic);
  put<uint32_t>(h + at.header_bytes, static_cast<uint32_t>(header_bytes));
  put<uint32_t>(h + at.frame_index, static_cast<uint32_t>(cloud.sequence));
  put<uint32_t>(h + at.points, static_cast<uint32_t>(n));
  put<uint32_t>(h + at.valid, static_cast<uint32_t>(n));
  put<uint32_t>(h + at.flags, kFlagMerged);
  put<int64_t>(h + at.timestamp_ns, cloud.stamp_ns);
  put<uint64_t>(h + at.sequence, info.sequence);
  for (size_t a = 0; a < 3; ++a) {
    put<float>(h + at.ego_velocity + 4 * a, std::numeric_limits<float>::quiet_NaN());
  }
  put<uint32_t>(h + at.ego_status, kEgoNotEstimated);

  uint8_t* table = h + kSensorTableOffset;
  put<uint32_t>(table, static_cast<uint32_t>(sensors));
  table += kSensorCountBytes;
  for (size_t k = 0; k < sensors; ++k) {
    const fleet::MergedSource& source = cloud.sources[k];
    const std::string_view name = name_of(k);
    const SensorPose pose = k < info.poses.size() ? info.poses[k] : SensorPose{};
    constexpr const SensorEntryOffsets& e = kSensorEntry;
    // An absent source counts as 0 points whatever its point_count says.
    put<uint32_t>(table + e.points, source.present ? source.point_count : 0);
    put<uint32_t>(table + e.frame_index, source.frame_index);
    put<uint32_t>(table + e.present, source.present ? 1 : 0);
    std::memcpy(table + e.position, pose.position.data(), sizeof pose.position);
    std::memcpy(table + e.rotation, pose.rotation.data(), sizeof pose.rotation);
    put<uint32_t>(table + e.name_bytes, static_cast<uint32_t>(name.size()));
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!name.empty()) std::memcpy(table + e.name, name.data(), name.size());
    // This step must match the sum that gave header_bytes, or the table would run into the points.
    table += kSensorEntryBytes + padded(name.size());
  }

  // With header_bytes 172 and n = 10, positions start at 172, velocity at 292, status at 412 and
  // the sensor indices at 432; the message ends at 442.
  uint8_t* xyz = h + point_array_offset(PointField::kPosition, n, header_bytes);
  uint8_t* velocity = h + point_array_offset(PointField::kVelocity, n, header_bytes);
  uint8_t* reflectance = h + point_array_offset(PointField::kReflectance, n, header_bytes);
  uint8_t* range = h + point_array_offset(PointField::kRange, n, header_bytes);
  uint8_t* status = h + point_array_offset(PointField::kStatus, n, header_bytes);
  uint8_t* sensor = h + point_array_offset(PointField::kSensor, n, header_bytes);
  // The columns of a malformed cloud may be shorter than its x: their missing values read 0.
  auto at_or_zero = [](const auto& column, size_t i) {
    return i < column.size() ? column[i] : typename std::decay_t<decltype(column)>::value_type{};
  };
  for (size_t i = 0; i < n; ++i) {
    const float position[3] = {cloud.x[i], at_or_zero(cloud.y, i), at_or_zero(cloud.z, i)};
    std::memcpy(xyz + sizeof position * i, position, sizeof position);
    put<float>(velocity + 4 * i, at_or_zero(cloud.radial_velocity, i));
    put<float>(reflectance + 4 * i, at_or_zero(cloud.intensity, i));
    const uint16_t k = at_or_zero(cloud.sensor, i);
    // Poses are looked up by the full index, so sensors beyond the table's limit still get their
    // own origin.
    const std::array<float, 3> origin =
        k < info.poses.size() ? info.poses[k].position : std::array<float, 3>{0, 0, 0};
    // Positions are in the parent frame, so the sensor's place is subtracted first: a point at (4,
    // 6, 0) seen from (1, 2, 0) has range 5.
    const float dx = position[0] - origin[0], dy = position[1] - origin[1],
                dz = position[2] - origin[2];
    put<float>(range + 4 * i, std::sqrt(dx * dx + dy * dy + dz * dz));
    status[i] = static_cast<uint8_t>(frame::DropReason::SUCCESS);
    // Clamped because a bare cast would wrap 300 to 44, a possible real sensor. The table ends at
    // index 254 at the latest, so 255 names none.
    sensor[i] = static_cast<uint8_t>(std::min<uint16_t>(k, 255));
  }
  // The motion labels stay 0 (unknown): a merged cloud carries none.
}

void encode_frame(const frame::OrvaneFrameWrapper& frame, const FrameMessageInfo& info,
                  std::vector<uint8_t>& out) {
  const size_t n = frame.points.size();
  // Resizing leaves old bytes in a reused buffer, so each header field and array element must be
  // written below, on every path.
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
  // A result whose label count differs from the point count is treated as no estimate, which keeps
  // labels[i] in bounds and drops its velocity and status too.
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
    // A single frame's points are relative to its sensor, so no origin is subtracted here.
    put<float>(range + 4 * i, std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z));
    status[i] = static_cast<uint8_t>(p.drop_reason);
    labels[i] = m != nullptr ? static_cast<uint8_t>(m->labels[i]) : 0;
  }
}

}  // namespace orvane::view
