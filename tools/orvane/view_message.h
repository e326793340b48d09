// The binary frame message `orvane view` sends to its pages: a 64-byte header, then the points
// as arrays (struct of arrays, so the page hands them to WebGL without a copy loop). All numbers
// little-endian; every array starts 4-byte aligned.
//
//   offset  type        field
//        0  u32         magic 0x3146564f ("OVF1")
//        4  u32         header size in bytes (64, more for a merged cloud: a reader skips to
//                       this offset)
//        8  u32         frame index (from the frame's header)
//       12  u32         n: points in the message (all points of the frame, valid or not)
//       16  u32         valid points (drop reason Success)
//       20  u32         flags: bit 0 set when the frame comes from a recording, bit 1 when the
//                       message holds a merged cloud of several sensors
//       24  i64         time stamp, nanoseconds since the epoch (saturated)
//       32  u64         sequence: frames published by this tool so far, from 1
//       40  u32         position in the recording (0 when not a recording)
//       44  u32         frames in the recording (0 when not a recording)
//       48  f32[3]      ego velocity vx, vy, vz, m/s, sensor frame (NaN without an estimate)
//       60  u32         ego-motion status: 0 valid, 1 too few points, 2 degenerate view,
//                       3 no consensus, 255 not estimated
//       64  f32[3n]     x, y, z per point, metres
//           f32[n]      radial velocity, m/s
//           f32[n]      calibrated reflectance
//           f32[n]      range, metres (length of x, y, z)
//           u8[n]       status: the point's drop reason code (1 = valid)
//           u8[n]       motion label: 0 unknown, 1 static, 2 moving
//
// A merged cloud (flag bit 1) holds the points of several sensors in their common parent frame
// (frame index: the cloud's sequence; time stamp: its earliest frame's). Its header goes on
// after offset 64 with the sensor table, and its points carry one more array:
//
//       64  u32         s: sensors
//       68  per sensor, in sensor order:
//             u32       its points in this cloud (they follow those of the sensors before it)
//             u32       the frame index of its frame in this cloud
//             u32       1 when the cloud holds a frame of it, 0 when it went out without it
//             f32[3]    its position in the parent frame, metres (its pose's translation)
//             f32[4]    its orientation there, unit quaternion x, y, z, w
//             u32       length L of its name (its frame_id), at most kMaxSensorNameBytes
//             u8[L]     the name, ASCII, zero-padded to a multiple of 4 bytes
//           ...         the point arrays above (range: from the sensor that measured the point)
//           u8[n]       sensor: the index of the point's sensor in the table
//
// The offsets and the arrays below are the one statement of this layout: the encoder writes by
// them and the page's decoder reads by them (view_page_tables.cpp generates its table).
//
// Threads: plain functions, no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet/merged_cloud.h"
#include "frame/frame.h"
#include "motion/ego_motion.h"

namespace orvane::view {

inline constexpr uint32_t kFrameMagic = 0x3146564f;
inline constexpr size_t kFrameHeaderBytes = 64;
inline constexpr uint32_t kEgoNotEstimated = 255;
inline constexpr uint32_t kFlagRecording = 1;
inline constexpr uint32_t kFlagMerged = 2;
// A merged cloud's sensors and the longest sensor name its table carries (longer ones are cut).
inline constexpr size_t kMaxMergedSensors = 255;
inline constexpr size_t kMaxSensorNameBytes = 255;

// Where each header field starts, in bytes from the start of the message.
struct FrameHeaderOffsets {
  size_t magic = 0;
  size_t header_bytes = 4;
  size_t frame_index = 8;
  size_t points = 12;
  size_t valid = 16;
  size_t flags = 20;
  size_t timestamp_ns = 24;
  size_t sequence = 32;
  size_t position = 40;
  size_t count = 44;
  size_t ego_velocity = 48;
  size_t ego_status = 60;
};
inline constexpr FrameHeaderOffsets kHeaderOffsets;

// The arrays after the header, each of n × components values.
// kSensor: a merged cloud's array after all of kPointArrays (kSensorArray).
enum class PointField { kPosition, kVelocity, kReflectance, kRange, kStatus, kMotion, kSensor };
enum class ValueType { kF32, kU8 };

constexpr size_t value_bytes(ValueType t) { return t == ValueType::kF32 ? 4 : 1; }

struct PointArray {
  PointField field;
  std::string_view name;  // the page's name for it
  ValueType type;
  size_t components;
  constexpr size_t bytes_per_point() const { return components * value_bytes(type); }
};

// In message order: the 4-byte arrays first, so that every array starts 4-byte aligned.
inline constexpr std::array kPointArrays = {
    PointArray{PointField::kPosition, "positions", ValueType::kF32, 3},
    PointArray{PointField::kVelocity, "velocity", ValueType::kF32, 1},
    PointArray{PointField::kReflectance, "reflectance", ValueType::kF32, 1},
    PointArray{PointField::kRange, "range", ValueType::kF32, 1},
    PointArray{PointField::kStatus, "status", ValueType::kU8, 1},
    PointArray{PointField::kMotion, "motion", ValueType::kU8, 1},
};
// A merged cloud's sensor index per point, after all of kPointArrays.
inline constexpr PointArray kSensorArray{PointField::kSensor, "sensor", ValueType::kU8, 1};

inline constexpr size_t kBytesPerPoint = [] {
  size_t sum = 0;
  for (const auto& a : kPointArrays) sum += a.bytes_per_point();
  return sum;
}();

constexpr const PointArray& point_array(PointField field) {
  for (const auto& a : kPointArrays) {
    if (a.field == field) return a;
  }
  if (field == PointField::kSensor) return kSensorArray;
  std::unreachable();  // every PointField has its array
}

// Where `field`'s array starts in the message for a frame of n points behind a header of
// `header_bytes` (kSensor: after all of kPointArrays).
constexpr size_t point_array_offset(PointField field, size_t n_points,
                                    size_t header_bytes = kFrameHeaderBytes) {
  size_t offset = header_bytes;
  for (const auto& a : kPointArrays) {
    if (a.field == field) break;
    offset += n_points * a.bytes_per_point();
  }
  return offset;
}

// The sensor table of a merged cloud: where it starts, the bytes of its count, and where each
// field of an entry lies from the entry's start; the name follows the fixed part.
inline constexpr size_t kSensorTableOffset = kFrameHeaderBytes;
inline constexpr size_t kSensorCountBytes = 4;
struct SensorEntryOffsets {
  size_t points = 0;
  size_t frame_index = 4;
  size_t present = 8;
  size_t position = 12;
  size_t rotation = 24;
  size_t name_bytes = 40;
  size_t name = 44;
};
inline constexpr SensorEntryOffsets kSensorEntry;
inline constexpr size_t kSensorEntryBytes = kSensorEntry.name;

static_assert(kFrameHeaderBytes % 4 == 0);
static_assert(kHeaderOffsets.ego_status + 4 == kFrameHeaderBytes);
static_assert(
    [] {
      bool narrow_seen = false;
      for (const auto& a : kPointArrays) {
        if (a.type == ValueType::kF32 && narrow_seen) return false;
        narrow_seen = narrow_seen || a.type != ValueType::kF32;
      }
      return true;
    }(),
    "an array after a 1-byte array would not start 4-byte aligned");

struct FrameMessageInfo {
  uint64_t sequence = 0;
  // Position and frame count, for a frame played from a recording.
  std::optional<std::pair<uint32_t, uint32_t>> recording{};
  // The frame's ego-motion result; none: not estimated (labels unknown).
  const motion::MotionResult* motion = nullptr;
};

// The message's size for a frame of n points.
constexpr size_t frame_message_size(size_t n_points) {
  return kFrameHeaderBytes + n_points * kBytesPerPoint;
}

// Writes the message for `frame` into `out` (resized to frame_message_size).
void encode_frame(const frame::OrvaneFrameWrapper& frame, const FrameMessageInfo& info,
                  std::vector<uint8_t>& out);

// A sensor's pose in the parent frame.
struct SensorPose {
  std::array<float, 3> position{0, 0, 0};
  std::array<float, 4> rotation{0, 0, 0, 1};  // unit quaternion x, y, z, w
};

struct MergedMessageInfo {
  uint64_t sequence = 0;
  // Each sensor's pose, in sensor order: a point's range is its distance from the sensor that
  // measured it. A sensor without one sits at the parent frame's origin.
  std::span<const SensorPose> poses{};
};

// Writes the message for a merged cloud into `out`. Every point of a merged cloud is valid; a
// point whose sensor index lies outside the cloud's sources (a malformed cloud) keeps its index,
// which names no sensor of the table, so the page shows it apart. At most kMaxMergedSensors
// sensors are listed; points of the others are all sent.
void encode_merged(const fleet::MergedCloud& cloud, const MergedMessageInfo& info,
                   std::vector<uint8_t>& out);

}  // namespace orvane::view
