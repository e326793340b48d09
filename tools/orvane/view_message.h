// The binary frame message `orvane view` sends to its pages: a 64-byte header, then the points
// as arrays (struct of arrays, so the page hands them to WebGL without a copy loop). All numbers
// little-endian; every array starts 4-byte aligned.
//
//   offset  type        field
//        0  u32         magic 0x3146564f ("OVF1")
//        4  u32         header size in bytes (48; a reader skips to this offset)
//        8  u32         frame index (from the frame's header)
//       12  u32         n: points in the message (all points of the frame, valid or not)
//       16  u32         valid points (drop reason Success)
//       20  u32         flags: bit 0 set when the frame comes from a recording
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
// The offsets and the arrays below are the one statement of this layout: the encoder writes by
// them and the page's decoder reads by them (view_page_tables.cpp generates its table).
//
// Threads: plain functions, no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/frame.h"
#include "motion/ego_motion.h"

namespace orvane::view {

inline constexpr uint32_t kFrameMagic = 0x3146564f;
inline constexpr size_t kFrameHeaderBytes = 64;
inline constexpr uint32_t kEgoNotEstimated = 255;
inline constexpr uint32_t kFlagRecording = 1;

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
enum class PointField { kPosition, kVelocity, kReflectance, kRange, kStatus, kMotion };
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

inline constexpr size_t kBytesPerPoint = [] {
  size_t sum = 0;
  for (const auto& a : kPointArrays) sum += a.bytes_per_point();
  return sum;
}();

constexpr const PointArray& point_array(PointField field) {
  for (const auto& a : kPointArrays) {
    if (a.field == field) return a;
  }
  std::unreachable();  // every PointField has its array
}

// Where `field`'s array starts in the message for a frame of n points.
constexpr size_t point_array_offset(PointField field, size_t n_points) {
  size_t offset = kFrameHeaderBytes;
  for (const auto& a : kPointArrays) {
    if (a.field == field) break;
    offset += n_points * a.bytes_per_point();
  }
  return offset;
}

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

}  // namespace orvane::view
