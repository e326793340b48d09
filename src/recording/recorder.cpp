/*
 * Checks a recording's settings, then appends frames to data log files until a limit ends the file
 * or the recording. create validates, allocates and opens the first file; after that, record_frame
 * checks the total limits, then the per-file limits, serialises into one reused buffer, writes,
 * flushes and advances the counters. Two sets of counters run side by side: start_new_file resets
 * those of the file, while the totals run on through the whole recording. finalize closes the last
 * file and ends the recording for good.
 */
#include "recording/recorder.h"

#include <time.h>

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "recording/data_log.h"
#include "recording/output_path.h"
#include "recording/text.h"
#include "support/logging.h"

namespace orvane::recording {
namespace {

constinit log::Logger kLog("orvane_recorder");

constexpr uint64_t kMinBufferSize = 1 * kMegabyte;
constexpr uint64_t kMaxBufferSize = 64 * kMegabyte;
constexpr uint64_t kMinSizeLimit = 1 * kMegabyte;

// A null form prints the bare number, which suits frame counts; durations and sizes pass their own
// formatter.
template <typename T>
std::string limit_text(const std::optional<T>& v, std::string (*form)(uint64_t)) {
  if (!v) return "unlimited";
  return form ? form(*v) : fmt::format("{}", *v);
}

Result<DataLogHeader> new_file_header() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return fail("cannot read the wall clock");
  // tv_sec is signed and the header field is not, so a negative time would turn into a huge one in
  // the cast below.
  if (ts.tv_sec < 0) {
    return fail("the system clock reads earlier than the Unix epoch");
  }
  DataLogHeader h;
  h.created_seconds = static_cast<uint64_t>(ts.tv_sec);
  h.created_nanoseconds = static_cast<uint32_t>(ts.tv_nsec);
  return h;
}

}  // namespace

uint64_t megabytes_to_bytes(uint64_t mb) {
  // Dividing first avoids the overflow it tests for: 2^44 megabytes times 2^20 is 2^64, which
  // would wrap to 0 and look like a tiny size.
  if (mb > std::numeric_limits<uint64_t>::max() / kMegabyte) {
    return std::numeric_limits<uint64_t>::max();
  }
  return mb * kMegabyte;
}

std::string_view to_string(StopReason reason) {
  switch (reason) {
    case StopReason::FrameLimit:
      return "frame limit reached";
    case StopReason::DurationLimit:
      return "duration limit reached";
    case StopReason::SizeLimit:
      return "file size limit reached";
  }
  return "unknown";
}

// ---- RecorderConfig ---------------------------------------------------------------------------

std::vector<std::string> RecorderConfig::validation_messages() const {
  // Messages are collected, not returned at the first problem. An empty path therefore yields two:
  // one for the path and one for the missing extension.
  std::vector<std::string> errors;
  const std::string path = output_path.string();
  if (path.empty()) errors.emplace_back("Output path cannot be empty");
  const std::string extension = output_path.extension().string();
  if (!extension.empty()) {
    // extension() includes its dot, so a non-empty one has at least one character to drop. The
    // comparison is case-sensitive: .BIN is refused.
    const std::string_view ext = std::string_view(extension).substr(1);
    if (ext != "bin" && ext != "orvn") {
      errors.push_back(
          fmt::format("Invalid file extension '.{}'. Only '.bin' and '.orvn' are supported", ext));
    }
  } else {
    errors.emplace_back("Output path must have a file extension (.bin or .orvn)");
  }

  // The 32-bit frame limits widen to 64 bits when passed, so one helper serves them all. An absent
  // limit passes, since it means unlimited.
  auto positive = [&](const char* name, std::optional<uint64_t> v) {
    if (v && *v == 0) errors.push_back(fmt::format("{} must be greater than 0", name));
  };
  positive("frames_per_file", frames_per_file);
  positive("duration_per_file", duration_per_file);
  positive("max_total_frames", max_total_frames);
  positive("max_total_duration", max_total_duration);

  if (buffer_size < kMinBufferSize) {
    errors.emplace_back("buffer_size should be at least 1MB for reasonable performance");
  } else if (buffer_size > kMaxBufferSize) {
    errors.emplace_back("buffer_size should not exceed 64MB to avoid excessive memory usage");
  }

  // The size limits are missing from the zero checks above because this lower bound already
  // rejects 0.
  auto at_least_1mb = [&](const char* name, std::optional<uint64_t> v) {
    if (v && *v < kMinSizeLimit)
      errors.push_back(fmt::format("{} must not be less than 1 MB", name));
  };
  at_least_1mb("size_per_file", size_per_file);
  at_least_1mb("max_total_size", max_total_size);

  auto pair = [&](const char* word, std::optional<uint64_t> per_file,
                  std::optional<uint64_t> total) {
    // Equal values are allowed, and the rule needs both limits to be set. With 100 frames per file
    // and a total of 50, the per-file limit could not be reached, so the pair is refused.
    if (per_file && total && *total < *per_file) {
      errors.push_back(fmt::format("{}_per_file ({}) cannot be greater than max_total_{} ({})",
                                   word, *per_file, word, *total));
    }
  };
  pair("frames", frames_per_file, max_total_frames);
  pair("duration", duration_per_file, max_total_duration);
  pair("size", size_per_file, max_total_size);
  return errors;
}

Result<void> RecorderConfig::validate() const {
  const std::vector<std::string> errors = validation_messages();
  if (errors.empty()) return {};
  kLog.error("RecorderConfig validation failed");
  kLog.error("{}", to_string());
  for (const auto& e : errors) kLog.error("{}", e);
  return fail("RecorderConfig validation failed:\n{}", fmt::join(errors, "\n"));
}

std::string RecorderConfig::to_string() const {
  return fmt::format(
      "RecorderConfig {{\n"
      "  Output: {} {}\n"
      "  Per-file limits:\n"
      "    Frames: {}\n"
      "    Duration: {}\n"
      "    Size: {}\n"
      "  Total limits:\n"
      "    Frames: {}\n"
      "    Duration: {}\n"
      "    Size: {}\n"
      "  Buffer size: {}\n"
      "}}",
      output_path.string(), timestamp_filename ? "(with timestamp)" : "",
      limit_text(frames_per_file, nullptr), limit_text(duration_per_file, &format_duration),
      limit_text(size_per_file, &format_size), limit_text(max_total_frames, nullptr),
      limit_text(max_total_duration, &format_duration), limit_text(max_total_size, &format_size),
      format_size(buffer_size));
}

// ---- OrvaneRecorder ---------------------------------------------------------------------------

OrvaneRecorder::OrvaneRecorder(RecorderConfig config, Clock clock)
    : config_(std::move(config)), clock_(std::move(clock)) {}

OrvaneRecorder::OrvaneRecorder(OrvaneRecorder&&) noexcept = default;
OrvaneRecorder& OrvaneRecorder::operator=(OrvaneRecorder&&) noexcept = default;
OrvaneRecorder::~OrvaneRecorder() = default;  // FileWriter flushes and closes, ignoring errors

Result<OrvaneRecorder> OrvaneRecorder::create(RecorderConfig config, Clock clock) {
  // Validation comes before the allocation, so the buffer requested below is between 1 and 64 MiB.
  if (auto v = config.validate(); !v) return fail(std::move(v.error()));
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  OrvaneRecorder r(std::move(config), std::move(clock));
  r.buffer_.assign(static_cast<size_t>(r.config_.buffer_size), 0);
  r.start_ = r.clock_();
  // Must be set before start_new_file, which puts it into the file name. Later files reuse the
  // same value, so the parts of one recording share a stamp and differ by index.
  r.start_local_ = local_time_now();
  if (auto s = r.start_new_file(); !s) return fail(std::move(s.error()));
  return r;
}

uint64_t OrvaneRecorder::seconds_since(std::chrono::steady_clock::time_point t) const {
  // The cast drops fractions: 59.9 seconds count as 59, so a 60-second limit is not reached yet. A
  // clock that runs backwards gives 0 instead of wrapping to a huge unsigned number.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_() - t).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

// Closes the open file, if there is one, and replaces it with a new one that already holds its
// prefix and file header. The members describing the current file are updated only after those
// bytes are flushed. If a step fails, the old counts remain, so the per-file limit still reads as
// reached and the next record_frame can attempt the split again.
Result<void> OrvaneRecorder::start_new_file() {
  if (writer_) {
    auto closed = writer_->close();
    // Reset even when close fails, so that no later call writes to a writer whose close was
    // already attempted.
    writer_.reset();
    if (!closed) return closed;
    kLog.debug("Closed file: {} ({} frames, {} MB)", debug_quote(current_path_.string()),
               file_frames_, file_bytes_ / kMegabyte);
  }
  std::optional<uint32_t> index;
  // files_created_ is raised at the end of this method, so it still holds the number of earlier
  // files here: the first file gets .000, the second .001.
  if (config_.has_per_file_limit()) index = files_created_;
  auto path =
      generate_output_path(config_.output_path, config_.timestamp_filename, start_local_, index);
  if (!path) return fail(std::move(path.error()));
  kLog.info("Starting new file: {}", debug_quote(path->string()));

  auto header = new_file_header();
  if (!header) return fail(std::move(header.error()));
  auto writer = FileWriter::create_new(*path);
  if (!writer) return fail(std::move(writer.error()));
  const auto prefix = DataLogPrefix{}.encode();
  const auto file_header = header->encode();
  // The file header goes to the operating system at once: a recording that ends before its
  // first frame still leaves a valid, empty data log.
  if (auto w = writer->write(prefix, file_header); !w) return w;
  if (auto f = writer->flush(); !f) return f;

  writer_ = std::move(*writer);
  current_path_ = std::move(*path);
  file_bytes_ = kDataStart;
  // The prefix and header of each file count towards the total size, so a recording in three files
  // includes 3 * kDataStart bytes besides its records.
  total_bytes_ += kDataStart;
  file_frames_ = 0;
  file_start_ = clock_();
  ++files_created_;
  return {};
}

// When several limits are reached at once, the order of the tests picks the reason: frames, then
// duration, then size.
std::optional<StopReason> OrvaneRecorder::total_limit_reached() const {
  if (config_.max_total_frames && total_frames_ >= *config_.max_total_frames) {
    return StopReason::FrameLimit;
  }
  if (config_.max_total_duration && seconds_since(start_) >= *config_.max_total_duration) {
    return StopReason::DurationLimit;
  }
  if (config_.max_total_size && total_bytes_ >= *config_.max_total_size) {
    return StopReason::SizeLimit;
  }
  return std::nullopt;
}

// Looks at what the file already holds, not at the coming frame. With frames_per_file = 2, the
// third call sees 2 >= 2 and splits. A size limit can be passed by part of one record, because the
// record that crosses it is still written whole.
std::optional<StopReason> OrvaneRecorder::per_file_limit_reached() const {
  if (config_.frames_per_file && file_frames_ >= *config_.frames_per_file) {
    return StopReason::FrameLimit;
  }
  if (config_.duration_per_file && seconds_since(file_start_) >= *config_.duration_per_file) {
    return StopReason::DurationLimit;
  }
  if (config_.size_per_file && file_bytes_ >= *config_.size_per_file) {
    return StopReason::SizeLimit;
  }
  return std::nullopt;
}

Result<RecordStatus> OrvaneRecorder::record_frame(const frame::OrvaneFrameWrapper& frame) {
  const auto& header = frame.header;
  if (finalized_) {
    kLog.error("Cannot record frame {}: no active file writer", header.frame_index);
    return fail("Cannot record frame {}: no active file writer", header.frame_index);
  }
  // Tested before the split, so a recording that is already full does not open another file. This
  // Stop means the given frame was not written.
  if (auto stop = total_limit_reached()) {
    kLog.info("Total limit reached: {}", to_string(*stop));
    return RecordStatus::stop(*stop);
  }
  // The split waits until there is another frame to store, so a file filled by the last frame is
  // not followed by an empty one.
  const std::optional<StopReason> split = per_file_limit_reached();
  if (split) {
    kLog.debug("Splitting file due to: {}", to_string(*split));
    if (auto s = start_new_file(); !s) return fail(std::move(s.error()));
  }

  auto size = frame.serialize_to_buffer(buffer_);
  if (!size) return fail(std::move(size.error()));
  FrameLogHeader record;
  record.timestamp_seconds = header.timestamp_seconds;
  record.timestamp_nanoseconds = header.timestamp_nanoseconds;
  record.message_version = pack_version(header.proto_version);
  // This index runs on across splits and counts written frames; it is independent of the
  // frame_index the frame itself carries.
  record.frame_index_log = frame_index_;
  // The message has to fit in buffer_, at most 64 MiB, so the size fits in 32 bits.
  record.data_size = static_cast<uint32_t>(*size);
  record.message_type = static_cast<uint16_t>(header.message_type);

  if (!writer_) {
    kLog.error("Cannot record frame {}: no active file writer", header.frame_index);
    return fail("Cannot record frame {}: no active file writer", header.frame_index);
  }
  const auto head = record.encode();
  // Header and message go out in one call, followed by a flush. The counters below are reached
  // only if both succeed, so a failed frame does not use up an index.
  if (auto w = writer_->write(head, {buffer_.data(), *size}); !w) return fail(std::move(w.error()));
  if (auto f = writer_->flush(); !f) return fail(std::move(f.error()));

  ++total_frames_;
  ++frame_index_;
  ++file_frames_;
  file_bytes_ += kFrameLogHeaderSize + *size;
  total_bytes_ += kFrameLogHeaderSize + *size;

  // Checked again with the new counts, so the caller hears of the limit with the frame that
  // reaches it. Unlike the Stop above, this one comes after the frame was written, and it takes
  // precedence over reporting a split.
  if (auto stop = total_limit_reached()) {
    kLog.info("Total limit reached: {}", to_string(*stop));
    return RecordStatus::stop(*stop);
  }
  return split ? RecordStatus::split(*split) : RecordStatus::ok();
}

Result<RecordStatus> OrvaneRecorder::record_message(std::span<const uint8_t> message) {
  // Created on first use and kept, so callers that pass ready frames to record_frame do not pay
  // for it. A message that fails to parse returns before any limit check or write.
  if (!scratch_) scratch_ = std::make_unique<frame::OrvaneFrameWrapper>();
  if (auto p = scratch_->update_from_buffer(message); !p) return fail(std::move(p.error()));
  return record_frame(*scratch_);
}

Result<void> OrvaneRecorder::finalize() {
  if (finalized_) return {};
  // Set before closing, so a failed close is reported once: a second call returns success without
  // trying again, and record_frame refuses frames either way.
  finalized_ = true;
  if (!writer_) return {};
  auto closed = writer_->close();
  writer_.reset();
  if (!closed) return closed;
  // The size is a whole-number division, so a file below 1 MiB is logged as 0 MB.
  kLog.info("Final file: {} ({} frames, {} MB)", debug_quote(current_path_.string()), file_frames_,
            file_bytes_ / kMegabyte);
  kLog.info("Recording complete: {} total frames in {} files", total_frames_, files_created_);
  return {};
}

}  // namespace orvane::recording
