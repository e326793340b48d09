// The data log file format: a file of recorded frames.
//
//   offset 0   DataLogPrefix    8 bytes   "ORVN", file_header_size (28)
//   offset 8   DataLogHeader   28 bytes   creation time, writer version, frame_header_size (26)
//   offset 36  per frame: FrameLogHeader (26 bytes), then data_size bytes of one OrvaneFrame
//              Cap'n Proto message in standard stream framing; records back to back to the end.
//
// Every field is a fixed-width little-endian integer, packed with no padding. Readers use the
// fixed sizes below and never trust the size fields or total_frames stored in a file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "frame/header.h"

namespace orvane::recording {

inline constexpr std::array<uint8_t, 4> kDataLogMagic = {'O', 'R', 'V', 'N'};
inline constexpr size_t kDataLogPrefixSize = 8;
inline constexpr size_t kDataLogHeaderSize = 28;
inline constexpr size_t kFrameLogHeaderSize = 26;
// Byte offset of the first frame record.
inline constexpr uint64_t kDataStart = kDataLogPrefixSize + kDataLogHeaderSize;
// The version this library writes as api_version: 0.15.0, no release suffix, kind API.
inline constexpr uint32_t kApiVersionPacked = 0x000F0052;
// Largest message a frame record may announce. The recorder's serialisation buffer is at most
// 64 MiB, which is also the reader's traversal limit (8,388,608 words); a larger data_size can
// only come from a damaged file and is refused before any memory is reserved for it.
inline constexpr uint32_t kMaxFrameDataSize = 64u * 1024 * 1024;

struct DataLogPrefix {
  std::array<uint8_t, 4> magic = kDataLogMagic;
  uint32_t file_header_size = kDataLogHeaderSize;

  bool has_valid_magic() const { return magic == kDataLogMagic; }
  std::array<uint8_t, kDataLogPrefixSize> encode() const;
  static DataLogPrefix decode(std::span<const uint8_t, kDataLogPrefixSize> bytes);
  // "DataLogPrefix { magic: [79, 82, 86, 78], file_header_size: 28 }"
  std::string debug_string() const;
  friend bool operator==(const DataLogPrefix&, const DataLogPrefix&) = default;
};

struct DataLogHeader {
  uint64_t created_seconds = 0;
  uint32_t created_nanoseconds = 0;
  uint32_t api_version = kApiVersionPacked;
  uint32_t frame_header_size = kFrameLogHeaderSize;
  uint64_t total_frames = 0;  // written as 0 and never updated

  std::array<uint8_t, kDataLogHeaderSize> encode() const;
  static DataLogHeader decode(std::span<const uint8_t, kDataLogHeaderSize> bytes);
  friend bool operator==(const DataLogHeader&, const DataLogHeader&) = default;
};

struct FrameLogHeader {
  int64_t timestamp_seconds = 0;
  int32_t timestamp_nanoseconds = 0;
  uint32_t message_version = 0;  // the frame's proto_version, packed
  uint32_t frame_index_log = 0;  // position in the recording, counting on across file splits
  uint32_t data_size = 0;        // length of the message that follows
  uint16_t message_type = 0;     // the frame header's MessageType value (2 for OrvaneFrame)

  std::array<uint8_t, kFrameLogHeaderSize> encode() const;
  static FrameLogHeader decode(std::span<const uint8_t, kFrameLogHeaderSize> bytes);
  // seconds * 1e9 + nanoseconds, wrapping like unsigned arithmetic (never undefined).
  uint64_t timestamp_ns() const;
  friend bool operator==(const FrameLogHeader&, const FrameLogHeader&) = default;
};

// Packed version form: major in bits 24-31, minor 16-23, patch 8-15, release_tag 4-7,
// version_kind 0-3. Unpacking keeps version_kind only below 5 and release_tag only while bit 7
// is clear; otherwise they read as 0.
constexpr uint32_t pack_version(const frame::OrvaneVersionWrapper& v) {
  return (uint32_t{v.major} << 24) | (uint32_t{v.minor} << 16) | (uint32_t{v.patch} << 8) |
         ((uint32_t{v.release_tag} & 0x0Fu) << 4) | (uint32_t{v.version_kind} & 0x0Fu);
}
frame::OrvaneVersionWrapper unpack_version(uint32_t packed);

static_assert(pack_version(frame::kApiVersion) == kApiVersionPacked);

}  // namespace orvane::recording
