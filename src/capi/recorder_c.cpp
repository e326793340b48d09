// C face of the recorder: argument checks, forwarding, result translation.
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "capi/text_arg.h"
#include "frame/frame.h"
#include "orvane/orvane.h"
#include "recording/recorder.h"
#include "support/logging.h"

namespace rec = orvane::recording;

// Exposes a frame recorder to C: settings go in as plain numbers, frames as byte ranges, and
// results come back as integer codes. Creation turns the arguments into a configuration and
// returns a handle that owns the recorder by value. Frames are then recorded one call at a time,
// with counters readable in between. Finalizing closes the sequence and also destroys the handle,
// so it must be the last call on it.
struct OrvaneRecorder {
  rec::OrvaneRecorder core;
};

namespace {

constinit orvane::log::Logger kLog("orvane_recorder::cbind");

// C has no optional, so 0 stands for "no limit": 0 becomes nullopt, while 500 stays 500.
template <typename T>
std::optional<T> limit(T value) {
  return value == 0 ? std::nullopt : std::optional<T>(value);
}

// Tests for 0 before converting to bytes, so "no limit" does not turn into a limit of zero bytes.
std::optional<uint64_t> size_limit(uint64_t mb) {
  return mb == 0 ? std::nullopt : std::optional<uint64_t>(rec::megabytes_to_bytes(mb));
}

// Counts are unsigned but the C result is signed, with -1 kept for a null handle. Larger values
// stick at the maximum: 3,000,000,000 comes back as 2,147,483,647 rather than as a negative
// number.
int32_t clamp_count(uint32_t v) {
  return v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
             ? std::numeric_limits<int32_t>::max()
             : static_cast<int32_t>(v);
}

}  // namespace

extern "C" OrvaneRecorder* orvane_recorder_create(
    const char* output_path, bool timestamp_filename, uint32_t frames_per_file,
    uint64_t duration_per_file, uint64_t size_per_file_mb, uint32_t max_total_frames,
    uint64_t max_total_duration, uint64_t max_total_size_mb, uint64_t buffer_size_mb) noexcept {
  if (output_path == nullptr) {
    kLog.error("orvane_recorder_create: output_path is null");
    return nullptr;
  }
  const std::string_view path(output_path, std::strlen(output_path));
  if (!orvane::capi::is_utf8(path)) {
    kLog.error("orvane_recorder_create: output_path is not valid UTF-8");
    return nullptr;
  }
  rec::RecorderConfig config;
  config.output_path = std::string(path);
  config.timestamp_filename = timestamp_filename;
  config.frames_per_file = limit(frames_per_file);
  config.duration_per_file = limit(duration_per_file);
  config.size_per_file = size_limit(size_per_file_mb);
  config.max_total_frames = limit(max_total_frames);
  config.max_total_duration = limit(max_total_duration);
  config.max_total_size = size_limit(max_total_size_mb);
  // Unlike the limits above, the buffer size is not optional: a 0 is converted and passed on as it
  // is.
  config.buffer_size = rec::megabytes_to_bytes(buffer_size_mb);
  // Logged before the next step, which moves the configuration away.
  kLog.info("Creating OrvaneRecorder with config:\n{}", config.to_string());

  auto core = rec::OrvaneRecorder::create(std::move(config));
  if (!core) {
    kLog.error("orvane_recorder_create: {:#}", core.error());
    return nullptr;
  }
  return new OrvaneRecorder{std::move(*core)};
}

// Returns -2 for a null recorder or null data, -1 when recording fails, and otherwise the number
// of the outcome. Null data is refused even when the length is 0.
extern "C" int32_t orvane_recorder_record_frame(OrvaneRecorder* const* recorder,
                                                const uint8_t* data, size_t len) noexcept {
  if (recorder == nullptr || *recorder == nullptr) {
    kLog.error("orvane_recorder_record_frame: recorder is null");
    return -2;
  }
  if (data == nullptr) {
    kLog.error("orvane_recorder_record_frame: data is null");
    return -2;
  }
  auto status = (*recorder)->core.record_message(std::span<const uint8_t>(data, len));
  if (!status) {
    kLog.error("orvane_recorder_record_frame: {:#}", status.error());
    return -1;
  }
  // The enumerator's value goes out unchanged, so renumbering the outcomes would change what C
  // callers see.
  return static_cast<int32_t>(status->outcome);
}

// Takes the handle itself, not its address, so the caller's variable is not cleared and must not
// be used again. Returns 1 on success, 0 when finalizing fails and -1 for null.
extern "C" int32_t orvane_recorder_finalize(OrvaneRecorder* recorder) noexcept {
  if (recorder == nullptr) {
    kLog.error("orvane_recorder_finalize: recorder is null");
    return -1;
  }
  auto r = recorder->core.finalize();
  // The recorder is deleted whether or not finalizing worked, so a caller must not retry after a
  // 0. The result is a separate value and can still be read afterwards.
  delete recorder;
  if (!r) {
    kLog.error("orvane_recorder_finalize: {:#}", r.error());
    return 0;
  }
  return 1;
}

extern "C" int32_t orvane_recorder_frames_recorded(OrvaneRecorder* const* recorder) noexcept {
  if (recorder == nullptr || *recorder == nullptr) {
    kLog.error("orvane_recorder_frames_recorded: recorder is null");
    return -1;
  }
  return clamp_count((*recorder)->core.frames_recorded());
}

extern "C" int32_t orvane_recorder_split_count(OrvaneRecorder* const* recorder) noexcept {
  if (recorder == nullptr || *recorder == nullptr) {
    kLog.error("orvane_recorder_split_count: recorder is null");
    return -1;
  }
  return clamp_count((*recorder)->core.split_count());
}
