// OrvaneRecorder: writes frames to data log files, splitting a recording into several files
// when a per-file limit is reached and refusing further frames once a total limit is reached.
//
// Files are named by generate_output_path from the configured base path: with the recording's
// start time when `timestamp_filename` is set, and with a split index (.000, .001, ...) whenever
// any per-file limit is set. No existing file is ever overwritten.
//
// Each record_frame call writes one complete record (frame header and message) and hands it
// to the operating system before it returns, so a reader, or a crash, never sees less than
// whole records plus at most one partial record at the end.
//
// Threads: single-threaded; one caller at a time. Not copyable; movable.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/frame.h"
#include "recording/file_io.h"
#include "support/error.h"

namespace orvane::recording {

inline constexpr uint64_t kMegabyte = 1024 * 1024;

// Megabytes (of 1,048,576 bytes) to bytes, saturating instead of wrapping, so that an absurd
// size is refused by validation rather than read as a small one.
uint64_t megabytes_to_bytes(uint64_t mb);

struct RecorderConfig {
  std::filesystem::path output_path;  // extension must be .bin or .orvn
  bool timestamp_filename = false;
  // Per-file limits: start a new file once the open one has reached any of them.
  std::optional<uint32_t> frames_per_file;
  std::optional<uint64_t> duration_per_file;  // seconds
  std::optional<uint64_t> size_per_file;      // bytes
  // Total limits: refuse frames (STOP) once the recording has reached any of them.
  std::optional<uint32_t> max_total_frames;
  std::optional<uint64_t> max_total_duration;  // seconds
  std::optional<uint64_t> max_total_size;      // bytes
  // Serialisation buffer: the largest frame message that can be recorded. 1 MiB to 64 MiB.
  uint64_t buffer_size = 4 * kMegabyte;

  bool has_per_file_limit() const { return frames_per_file || duration_per_file || size_per_file; }
  // Checks every rule and reports every broken one: "RecorderConfig validation failed:\n"
  // followed by the messages, one per line. Also logs them at error level.
  Result<void> validate() const;
  // The broken rules' messages, in rule order; empty when the configuration is valid.
  std::vector<std::string> validation_messages() const;
  // Multi-line text form used in logs ("RecorderConfig {" ... "}").
  std::string to_string() const;
};

enum class StopReason : uint8_t { FrameLimit = 0, DurationLimit = 1, SizeLimit = 2 };
// "frame limit reached", "duration limit reached", "file size limit reached".
std::string_view to_string(StopReason reason);

// Outcome of recording one frame. The numeric values are those of the C interface.
enum class RecordOutcome : uint8_t {
  Ok = 0,     // recorded
  Split = 1,  // recorded, in a new file started before this frame
  Stop = 2,   // a total limit is reached: the caller should stop and finalise
};

struct RecordStatus {
  RecordOutcome outcome = RecordOutcome::Ok;
  std::optional<StopReason> reason;  // set for Split and Stop

  static RecordStatus ok() { return {}; }
  static RecordStatus split(StopReason r) { return {RecordOutcome::Split, r}; }
  static RecordStatus stop(StopReason r) { return {RecordOutcome::Stop, r}; }
  friend bool operator==(const RecordStatus&, const RecordStatus&) = default;
};

class OrvaneRecorder {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Validates `config`, allocates the buffer, takes the start times and opens the first file.
  // `clock` replaces the monotonic clock used by the duration limits (tests).
  static Result<OrvaneRecorder> create(RecorderConfig config, Clock clock = {});

  OrvaneRecorder(OrvaneRecorder&&) noexcept;
  OrvaneRecorder& operator=(OrvaneRecorder&&) noexcept;
  // An unfinalised recorder flushes and closes its file, ignoring errors.
  ~OrvaneRecorder();

  // Records one frame. Fails on a frame larger than the buffer ("Buffer too small"), on file
  // errors and after finalize(); counters only advance for a frame that was written.
  Result<RecordStatus> record_frame(const frame::OrvaneFrameWrapper& frame);
  // Parses one serialised OrvaneFrame message (standard stream framing, standard reader
  // limits) and records it.
  Result<RecordStatus> record_message(std::span<const uint8_t> message);

  // Flushes and closes the open file and logs a summary. Later record_frame calls fail. A
  // second call does nothing.
  Result<void> finalize();

  bool is_active() const { return !finalized_; }
  uint32_t frames_recorded() const { return total_frames_; }
  uint32_t split_count() const { return files_created_; }  // files created so far
  uint64_t total_bytes() const { return total_bytes_; }
  // The file being written (the last one after finalize).
  const std::filesystem::path& current_path() const { return current_path_; }
  const RecorderConfig& config() const { return config_; }

 private:
  OrvaneRecorder(RecorderConfig config, Clock clock);
  Result<void> start_new_file();
  std::optional<StopReason> total_limit_reached() const;
  std::optional<StopReason> per_file_limit_reached() const;
  uint64_t seconds_since(std::chrono::steady_clock::time_point t) const;

  RecorderConfig config_;
  Clock clock_;
  std::vector<uint8_t> buffer_;
  std::optional<FileWriter> writer_;
  std::filesystem::path current_path_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point file_start_;
  std::tm start_local_{};
  uint64_t file_bytes_ = 0;
  uint64_t total_bytes_ = 0;
  uint32_t frame_index_ = 0;
  uint32_t file_frames_ = 0;
  uint32_t total_frames_ = 0;
  uint32_t files_created_ = 0;
  bool finalized_ = false;
  std::unique_ptr<frame::OrvaneFrameWrapper> scratch_;  // parse target of record_message
};

}  // namespace orvane::recording
