// Ground truth of the emulated sensor's frames: per frame, per point slot as the host assembles
// frames (azimuth column × elevation line × channel), what the beam really saw (SlotTruth), and
// a writer of the truth file that `halvex-sim --truth FILE` produces.
//
// The file (little-endian throughout; README "Ground truth" documents it for other readers):
//   file header, 32 bytes: magic "HVXTRUTH", version u32 (1), header size u32 (32), frame
//     header size u32 (64), slot size u32 (32), reserved u64 (0);
//   then per frame a 64-byte frame header: magic "HVXFRAME", sensor frame counter u64 (the
//     heartbeat's total_frame_count), time stamp i64 (ns since the Unix epoch, the sensor clock
//     at ramp 0: the host frame's header time stamp), peaks per frame u32, columns u32, lines u16
//     (16), channels u16 (8), frame_start_toggle u8, 3 reserved bytes, ego velocity 3 × f32
//     (m/s, sensor frame), ego yaw rate f32 (rad/s), emulated time of ramp 0 f64 (s);
//   followed by columns × lines × channels slot records, slot (c, l, ch) at index
//     (c × lines + l) × channels + ch, where the host's point_index holds column c in bits 12 and
//     up and elevation index 2·l + 32·ch in bits 0 … 11. A slot record, 32 bytes: label u8
//     (0 none, 1 surface, 2 moving object, 3 ghost, 4 clutter), flags u8 (truth_flags), surface
//     id u16 (scene object + 1; 0 none), range f32 (m), radial velocity f32 (m/s, relative to the
//     sensor as the host reports it), velocity over ground f32 (m/s, along the beam), SNR f32
//     (dB, the return's mean peak SNR), azimuth f32 and elevation f32 (rad, the beam), second
//     range f32 (m, the other surface at a depth edge, NaN otherwise).
// Slots the frame holds no ramp for stay label 0 with NaN ranges.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "sim/synth.h"
#include "support/error.h"

namespace orvane::sim {

inline constexpr uint32_t kTruthVersion = 1;
inline constexpr size_t kTruthFileHeaderSize = 32;
inline constexpr size_t kTruthFrameHeaderSize = 64;
inline constexpr size_t kTruthSlotSize = 32;

struct FrameTruth {
  uint64_t frame_counter = 0;
  int64_t timestamp_ns = 0;
  double emulated_s = 0;
  uint32_t peaks_per_frame = 0;
  uint32_t columns = 0;
  uint8_t toggle = 0;
  EgoMotion ego;
  std::vector<SlotTruth> slots;  // columns × kSwitchSettings × kChannels

  // The host's azimuth column of a ramp (CCW frames run the columns in reverse).
  static uint32_t column_of(uint32_t ramp, uint32_t peaks_per_frame, uint8_t toggle);
  static uint32_t columns_of(uint32_t peaks_per_frame);
  static size_t slot_index(uint32_t column, uint32_t line, size_t channel) {
    return (static_cast<size_t>(column) * kSwitchSettings + line) * kChannels + channel;
  }
  // Clears the slots for a frame of `peaks_per_frame` ramps.
  void reset(uint32_t peaks_per_frame);
};

// Writes frames to a truth file; never replaces an existing file.
class TruthWriter {
 public:
  static Result<std::unique_ptr<TruthWriter>> create(const std::string& path);
  ~TruthWriter();
  TruthWriter(const TruthWriter&) = delete;
  TruthWriter& operator=(const TruthWriter&) = delete;

  // Appends one frame; a write error is reported once and ends the file's growth.
  void write(const FrameTruth& frame);
  Result<void> finish();
  uint64_t frames() const { return frames_; }

 private:
  explicit TruthWriter(std::FILE* f, std::string path) : file_(f), path_(std::move(path)) {}
  std::FILE* file_ = nullptr;
  std::string path_;
  std::vector<uint8_t> buffer_;
  uint64_t frames_ = 0;
  bool failed_ = false;
};

// The bytes of one frame as the file holds them (header and slots).
void encode_frame_truth(const FrameTruth& frame, std::vector<uint8_t>& out);
// The file header.
std::vector<uint8_t> encode_truth_header();

}  // namespace orvane::sim
