// The binary frame message `orvane view` sends to its pages: a 48-byte header, then the points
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
//       48  f32[3n]     x, y, z per point, metres
//           f32[n]      radial velocity, m/s
//           f32[n]      calibrated reflectance
//           f32[n]      range, metres (length of x, y, z)
//           u8[n]       status: the point's drop reason code (1 = valid)
//
// Threads: plain functions, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "frame/frame.h"

namespace orvane::view {

inline constexpr uint32_t kFrameMagic = 0x3146564f;
inline constexpr size_t kFrameHeaderBytes = 48;
inline constexpr size_t kBytesPerPoint = 3 * 4 + 4 + 4 + 4 + 1;
inline constexpr uint32_t kFlagRecording = 1;

struct FrameMessageInfo {
  uint64_t sequence = 0;
  // Position and frame count, for a frame played from a recording.
  std::optional<std::pair<uint32_t, uint32_t>> recording;
};

// The message's size for a frame of n points.
constexpr size_t frame_message_size(size_t n_points) {
  return kFrameHeaderBytes + n_points * kBytesPerPoint;
}

// Writes the message for `frame` into `out` (resized to frame_message_size).
void encode_frame(const frame::OrvaneFrameWrapper& frame, const FrameMessageInfo& info,
                  std::vector<uint8_t>& out);

}  // namespace orvane::view
