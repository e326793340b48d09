/*
 * Plays a data log back record by record, reusing one byte buffer and one frame object. open_file
 * must succeed before next_frame, rewind or seek_record can work, as all three use the reader it
 * installs. next_frame takes the record header, then the message, parses it, filters its points
 * and checks its type, and counts the record only when all of that succeeds. scan_record_offsets
 * walks the same records with a reader of its own, and its offsets are what seek_record expects.
 */
#include "recording/playback.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "recording/text.h"
#include "support/logging.h"

namespace orvane::recording {
namespace {

constinit log::Logger kLog("orvane_playback_base");

constexpr uint16_t kOrvaneFrameType = 2;

std::unexpected<FrameReadError> read_error(FrameReadErrorKind kind, std::string text) {
  return std::unexpected(FrameReadError{kind, std::move(text)});
}

const char* message_type_name(uint16_t value) {
  switch (value) {
    case 0:
      return "Unknown";
    case 1:
      return "PointGroup";
    case 2:
      return "OrvaneFrame";
    case 3:
      return "Heartbeat";
    default:
      return "Unknown";
  }
}

}  // namespace

const char* name(FrameReadErrorKind kind) {
  switch (kind) {
    case FrameReadErrorKind::EndOfFile:
      return "EndOfFile";
    case FrameReadErrorKind::InvalidFrame:
      return "InvalidFrame";
    case FrameReadErrorKind::IOError:
      return "IOError";
    case FrameReadErrorKind::DeserializeError:
      return "DeserializeError";
    case FrameReadErrorKind::ParseError:
      return "ParseError";
  }
  // Reached only for a value outside the enumerators; without a default case, compilers can warn
  // when a new kind is not handled above.
  return "Unknown";
}

std::string FrameReadError::debug_string() const {
  if (kind == FrameReadErrorKind::EndOfFile) return name(kind);
  return fmt::format("{}({})", name(kind), debug_quote(text));
}

// The frame object exists from the start, so current_frame() can be called before anything has
// been read.
OrvanePlaybackBase::OrvanePlaybackBase(bool filter_points)
    : filter_points_(filter_points),
      data_(kInitialFrameBufferSize, 0),
      frame_(std::make_unique<frame::OrvaneFrameWrapper>()) {}

// Moving takes frame_ away from the source, which may then only be destroyed or assigned to. Its
// is_file_open() can still return true, because a moved-from optional stays engaged.
OrvanePlaybackBase::OrvanePlaybackBase(OrvanePlaybackBase&&) noexcept = default;
OrvanePlaybackBase& OrvanePlaybackBase::operator=(OrvanePlaybackBase&&) noexcept = default;
OrvanePlaybackBase::~OrvanePlaybackBase() = default;

Result<void> OrvanePlaybackBase::open_file(const std::filesystem::path& path) {
  auto reader = FileReader::open(path);
  if (!reader) return fail(std::move(reader.error()));

  std::array<uint8_t, kDataLogPrefixSize> prefix_bytes{};
  auto n = reader->read_up_to(prefix_bytes);
  if (!n) return fail(std::move(n.error()));
  // read_up_to reports a short read as success with a smaller count, so the length needs its own
  // check.
  if (*n < prefix_bytes.size()) return fail("failed to fill whole buffer");
  const DataLogPrefix prefix = DataLogPrefix::decode(prefix_bytes);
  if (!prefix.has_valid_magic()) {
    return fail("Invalid file signature, not a valid Orvane data log.");
  }
  kLog.info("Found valid Orvane data log file: {}", prefix.debug_string());

  std::array<uint8_t, kDataLogHeaderSize> header_bytes{};
  n = reader->read_up_to(header_bytes);
  if (!n) return fail(std::move(n.error()));
  if (*n < header_bytes.size()) return fail("failed to fill whole buffer");
  const DataLogHeader file_header = DataLogHeader::decode(header_bytes);
  kLog.info("Log created at: {}.{:09}", file_header.created_seconds,
            file_header.created_nanoseconds);
  kLog.info("Logged using API version: {}", unpack_version(file_header.api_version).to_string());

  // Nothing below can fail, which is why the members are replaced only here. The reader now stands
  // at byte 36, kDataStart, so next_frame needs no seek. current_frame() keeps its old content
  // until then.
  reader_ = std::move(*reader);
  file_header_ = file_header;
  header_ = FrameLogHeader{};
  frames_read_ = 0;
  return {};
}

std::expected<void, FrameReadError> OrvanePlaybackBase::next_frame() {
  using enum FrameReadErrorKind;
  if (!reader_) return read_error(IOError, "No file is open");

  std::array<uint8_t, kFrameLogHeaderSize> head{};
  auto n = reader_->read_up_to(head);
  if (!n) return read_error(IOError, n.error().chain());
  // Anything from 0 to 25 bytes counts as the end, so a cut-off record header looks the same as a
  // clean finish.
  if (*n < head.size()) return read_error(EndOfFile, {});
  // Replaced before the record is checked: after a later failure, current_frame_header() describes
  // the refused record while frames_read() is unchanged.
  header_ = FrameLogHeader::decode(head);
  const uint32_t size = header_.data_size;

  // A refusal here leaves the reader at the start of the message bytes, so another next_frame
  // would take them for a record header. Use rewind or seek_record first.
  if (size > kMaxFrameDataSize) {
    return read_error(
        DeserializeError,
        fmt::format("frame data size {} exceeds the limit of {} bytes", size, kMaxFrameDataSize));
  }
  if (size > data_.size()) {
    // Grow only for data the file can deliver: a damaged size field must not cost memory.
    auto left = reader_->remaining();
    if (!left) return read_error(IOError, left.error().chain());
    if (*left < size) {
      return read_error(IOError,
                        fmt::format("failed to fill whole buffer: the frame needs {} bytes, "
                                    "{} are left in the file",
                                    size, *left));
    }
    // Doubling from 1 MiB, a 3 MiB message gets a 4 MiB buffer. The cap of 64 MiB is itself
    // reached by doubling, so the buffer does not outgrow it.
    size_t grown = data_.size();
    while (grown < size) grown *= 2;
    kLog.debug("Growing frame buffer from {} to {} bytes", data_.size(), grown);
    data_.resize(grown, 0);
  }

  // Taken after the resize, which may move the storage, and cut to size because the buffer can
  // still hold the tail of a longer earlier message.
  const std::span<uint8_t> message(data_.data(), size);
  n = reader_->read_up_to(message);
  if (!n) return read_error(IOError, n.error().chain());
  if (*n < size) return read_error(IOError, "failed to fill whole buffer");

  // The message is fully consumed by now, so after a parse or type error the following call goes
  // on with the next record.
  if (auto p = frame_->update_from_buffer(message); !p) {
    return read_error(ParseError, p.error().chain());
  }
  if (filter_points_) std::erase_if(frame_->points, [](const auto& p) { return !p.is_valid(); });

  // The type inside the message is checked before the one in the record header, and both must be
  // 2. A content type of 3 gives the first error whatever the record header says.
  const auto content_type = static_cast<uint16_t>(frame_->header.message_type);
  if (content_type != kOrvaneFrameType) {
    return read_error(InvalidFrame, fmt::format("Unexpected message type: {}, expected OrvaneFrame",
                                                message_type_name(content_type)));
  }
  if (header_.message_type != kOrvaneFrameType) {
    return read_error(InvalidFrame,
                      fmt::format("Frame header message type ({}) doesn't match frame content "
                                  "message type ({})",
                                  header_.message_type, message_type_name(content_type)));
  }
  ++frames_read_;
  return {};
}

Result<std::vector<uint64_t>> scan_record_offsets(const std::filesystem::path& path) {
  auto reader = FileReader::open(path);
  if (!reader) return fail(std::move(reader.error()));
  auto size = reader->remaining();
  if (!size) return fail(std::move(size.error()));
  std::vector<uint64_t> offsets;
  uint64_t offset = kDataStart;
  std::array<uint8_t, kFrameLogHeaderSize> head{};
  // The size is tested first because the subtraction is unsigned: for a 10-byte file, 10 - 26
  // would wrap to a huge limit.
  while (*size >= kFrameLogHeaderSize && offset <= *size - kFrameLogHeaderSize) {
    if (auto s = reader->seek(offset); !s) return fail(std::move(s.error()));
    auto n = reader->read_up_to(head);
    if (!n) return fail(std::move(n.error()));
    if (*n < head.size()) break;
    // A record at 36 with 100 data bytes ends at 36 + 26 + 100 = 162, where the next one starts.
    // Each step advances by at least 26 bytes, even when data_size is 0.
    const uint64_t end = offset + kFrameLogHeaderSize + FrameLogHeader::decode(head).data_size;
    if (end > *size) break;
    offsets.push_back(offset);
    offset = end;
  }
  return offsets;
}

// Neither argument is checked against the file. For entry i of the scanned offsets pass i: after
// seeking to entry 5, current_frame_index() gives 4 until next_frame makes it 5.
Result<void> OrvanePlaybackBase::seek_record(uint64_t offset, uint64_t records_before) {
  if (!reader_) return fail("No file is open");
  if (auto s = reader_->seek(offset); !s) return s;
  frames_read_ = records_before;
  return {};
}

// Same effect as seek_record(kDataStart, 0); the current frame and its header stay as they were
// until the next read.
Result<void> OrvanePlaybackBase::rewind() {
  if (!reader_) return fail("No file is open");
  if (auto s = reader_->seek(kDataStart); !s) return s;
  frames_read_ = 0;
  return {};
}

}  // namespace orvane::recording
