// A recording opened for random access by position, for the viewer's playback controls.
//
// Positions count the file's frame records from 0, readable or not. The record offsets are
// found once, when the cursor is made, from the records' headers (scan_record_offsets), so
// loading position N seeks straight to its record and parses that one frame: a seek costs one
// frame read wherever it lands. Records written after the scan (a file still growing) are
// reached by reading on from the last indexed one.
//
// Threads: single-threaded; one caller at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "frame/frame.h"
#include "recording/playback.h"
#include "support/error.h"

namespace orvane::view {

class RecordingCursor {
 public:
  // `playback` has the file open, at its first record; `record_offsets` are the file's record
  // offsets (empty when they could not be found: loading then reads forward from the start).
  RecordingCursor(recording::OrvanePlaybackBase playback, std::vector<uint64_t> record_offsets);

  // Reads the next readable frame; false at the end of the file. Records of another kind are
  // skipped; a damaged record ends the file with an error.
  Result<bool> next();

  // Loads the frame at `position` (or the first readable one after it); false when none is.
  Result<bool> load(uint64_t position);

  const frame::OrvaneFrameWrapper& frame() const { return playback_.current_frame(); }
  uint64_t timestamp_ns() const { return playback_.current_frame_header().timestamp_ns(); }
  std::optional<uint64_t> position() const { return loaded_; }
  // Records in the file when the cursor was made.
  uint64_t count() const { return offsets_.size(); }
  // Records read (and parsed) so far, over every next() and load().
  uint64_t records_read() const { return records_read_; }

 private:
  Result<void> move_to(uint64_t position);

  recording::OrvanePlaybackBase playback_;
  std::vector<uint64_t> offsets_;
  uint64_t next_position_ = 0;      // the position next() reads
  std::optional<uint64_t> loaded_;  // the position of the frame in frame()
  uint64_t records_read_ = 0;
};

}  // namespace orvane::view
