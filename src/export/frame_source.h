// The frames an export reads: those of a recording (frame log, .orvn or .bin), or those a capture
// of the sensor's stream (pcapng or pcap) gives when replayed through the pipeline.
//
// A capture is replayed as fast as possible with the configuration it keeps (the library's
// defaults for a capture another program wrote) unless one is given, so the same capture gives
// the same frames on every export (client/capture_replay.h).
//
// Threads: plain functions on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "config/halvex_config.h"
#include "frame/frame.h"
#include "support/error.h"

namespace orvane::exporter {

// A half-open range of frame positions (0 = the input's first frame).
struct FrameRange {
  uint64_t first = 0;
  std::optional<uint64_t> end;  // exclusive; absent: to the end
  bool contains(uint64_t i) const { return i >= first && (!end || i < *end); }
};

// Whether the file starts as a pcapng or pcap file does (false for what cannot be read).
bool is_capture_file(const std::filesystem::path& file);

struct FrameSourceOptions {
  FrameRange frames;
  // For a capture: the configuration to replay it with instead of the one it keeps.
  std::optional<config::HalvexConfig> capture_config;
  // Asked before each frame; false stops the reading (Ctrl+C).
  std::function<bool()> keep_going;
};

struct FrameSourceSummary {
  bool capture = false;
  uint64_t frames = 0;           // handed to the visitor
  uint64_t skipped_records = 0;  // records of a recording that hold no readable frame
  bool stopped = false;          // keep_going said stop
  // A capture damaged part way: every frame before the damage was handed over.
  std::optional<Error> damage;
};

// Called with each selected frame and its position in the input.
using FrameVisitor =
    std::function<Result<void>(const frame::OrvaneFrameWrapper& frame, uint64_t position)>;

// Hands the frames of `input` in `options.frames` to `visitor`, in order, and stops at the
// visitor's first error (returned as is). Fails, naming the file, when it is missing, a folder,
// neither a recording nor a capture, or a recording record cannot be read (a record of another
// kind is skipped and counted); a capture's invalid configuration fails before any frame.
Result<FrameSourceSummary> for_each_frame(const std::filesystem::path& input,
                                          const FrameSourceOptions& options,
                                          const FrameVisitor& visitor);

}  // namespace orvane::exporter
