// OrvanePlaybackBase: reads data log files frame by frame.
//
// open_file validates the prefix and file header; next_frame reads one record into the current
// frame; rewind goes back to the first record. With filter_points set, points whose drop_reason
// is not Success are removed as each frame is read.
//
// Damaged files never crash or exhaust memory: a record that claims more data than the file
// holds, or more than kMaxFrameDataSize, is refused before any buffer is grown for it, and every
// other defect becomes one of the FrameReadError outcomes.
//
// Threads: single-threaded; one caller at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "recording/data_log.h"
#include "recording/file_io.h"
#include "support/error.h"

namespace orvane::recording {

// Initial length of the frame-data buffer; it doubles as needed and never shrinks.
inline constexpr size_t kInitialFrameBufferSize = 1024 * 1024;

enum class FrameReadErrorKind : uint8_t {
  EndOfFile = 0,         // no complete FrameLogHeader could be read
  InvalidFrame = 1,      // well formed, but not an OrvaneFrame
  IOError = 2,           // no file is open, or the message bytes could not be read
  DeserializeError = 3,  // the FrameLogHeader is unusable
  ParseError = 4,        // the message bytes are not a valid OrvaneFrame message
};

struct FrameReadError {
  FrameReadErrorKind kind = FrameReadErrorKind::EndOfFile;
  std::string text;  // empty for EndOfFile

  // "EndOfFile", or the kind's name with its quoted text: IOError("No file is open").
  std::string debug_string() const;
};

const char* name(FrameReadErrorKind kind);

// The byte offset of every frame record of the data log at `path`, in file order, found from
// the records' FrameLogHeaders alone (no message is read or parsed). The list ends at the first
// record whose announced data the file does not hold in full (a damaged or unfinished tail).
// The file's prefix and header are not checked here: open_file does that.
Result<std::vector<uint64_t>> scan_record_offsets(const std::filesystem::path& path);

class OrvanePlaybackBase {
 public:
  explicit OrvanePlaybackBase(bool filter_points);
  OrvanePlaybackBase(OrvanePlaybackBase&&) noexcept;
  OrvanePlaybackBase& operator=(OrvanePlaybackBase&&) noexcept;
  ~OrvanePlaybackBase();

  // Opens and validates `path`, replacing the open file; frames read = 0. Fails with
  // "Invalid file signature, not a valid Orvane data log." for a foreign file, or with the
  // read error when the file is shorter than its 36-byte prefix and header. A failure leaves
  // the previous state untouched.
  Result<void> open_file(const std::filesystem::path& path);
  bool is_file_open() const { return reader_.has_value(); }

  // Reads the next record into current_frame().
  std::expected<void, FrameReadError> next_frame();

  // Back to the first record; frames read = 0. Fails with "No file is open".
  Result<void> rewind();

  // Moves to the record at byte `offset` (one of scan_record_offsets' offsets), so the next
  // next_frame reads it; frames read = `records_before`, the number of records ahead of it.
  // An offset that is not a record's start makes the next read fail as a damaged record would.
  // Fails with "No file is open".
  Result<void> seek_record(uint64_t offset, uint64_t records_before);

  const frame::OrvaneFrameWrapper& current_frame() const { return *frame_; }
  const FrameLogHeader& current_frame_header() const { return header_; }
  const DataLogHeader& file_header() const { return file_header_; }
  uint64_t frames_read() const { return frames_read_; }
  // frames read - 1, or 0 when nothing was read yet.
  uint64_t current_frame_index() const { return frames_read_ > 0 ? frames_read_ - 1 : 0; }
  bool filter_points() const { return filter_points_; }
  size_t frame_buffer_size() const { return data_.size(); }

 private:
  bool filter_points_;
  std::optional<FileReader> reader_;
  DataLogHeader file_header_;
  FrameLogHeader header_;
  std::vector<uint8_t> data_;
  std::unique_ptr<frame::OrvaneFrameWrapper> frame_;
  uint64_t frames_read_ = 0;
};

}  // namespace orvane::recording
