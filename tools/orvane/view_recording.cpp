#include "view_recording.h"

#include <algorithm>
#include <utility>

namespace orvane::view {

RecordingCursor::RecordingCursor(recording::OrvanePlaybackBase playback,
                                 std::vector<uint64_t> record_offsets)
    : playback_(std::move(playback)), offsets_(std::move(record_offsets)) {}

Result<bool> RecordingCursor::next() {
  while (true) {
    auto r = playback_.next_frame();
    ++records_read_;
    uint64_t position = next_position_++;
    if (r) {
      loaded_ = position;
      return true;
    }
    if (r.error().kind == recording::FrameReadErrorKind::EndOfFile) {
      next_position_ = position;  // nothing was there; a file still growing may add it
      return false;
    }
    // The record may have been parsed into the frame buffer: it holds no loaded frame now.
    loaded_.reset();
    if (r.error().kind == recording::FrameReadErrorKind::InvalidFrame) continue;
    return fail("frame {} cannot be read: {}", position, r.error().debug_string());
  }
}

// Places the reader so that next() reads `position`, or as close before it as the index (or,
// without one, the start of the file) allows.
Result<void> RecordingCursor::move_to(uint64_t position) {
  if (offsets_.empty()) {
    if (position >= next_position_) return {};
    if (auto r = playback_.rewind(); !r) return fail(std::move(r.error()));
    next_position_ = 0;
    loaded_.reset();
    return {};
  }
  const uint64_t target = std::min<uint64_t>(position, offsets_.size() - 1);
  if (position >= next_position_ && target <= next_position_) return {};  // read on from here
  if (auto r = playback_.seek_record(offsets_[target], target); !r)
    return fail(std::move(r.error()));
  next_position_ = target;
  loaded_.reset();
  return {};
}

Result<bool> RecordingCursor::load(uint64_t position) {
  if (loaded_ && *loaded_ == position) return true;
  if (auto r = move_to(position); !r) return fail(std::move(r.error()));
  while (next_position_ <= position) {
    auto r = next();
    if (!r || !*r) return r;
  }
  return loaded_.has_value();
}

}  // namespace orvane::view
