// A frame log (.orvn, .bin) or a capture (.pcapng, replayed through the pipeline as
// client/capture_replay.h does) exported as one MCAP file (export/mcap_frames.h).
//
// The sensor's pose, frame_id and parent_frame_id come from `config` when given, else from the
// configuration a capture keeps, else from the defaults; `frame_id` overrides the frame's name.
// A capture is replayed with `config` (or the one it keeps). Log times: a file does not keep
// when the host completed each frame, so a frame is logged at the time of its last point
// (stamp + the largest point time), or the previous frame's log time when that is later, so
// frames keep their order; publish time is the stamp. A DiagnosticArray with the
// export's status follows the first frame and then each second of log time, as the publisher
// sends one each second.
//
// Threads: plain functions; the callbacks run on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "config/halvex_config.h"
#include "export/mcap_frames.h"

namespace orvane::exporter {

struct McapExportOptions {
  std::string ns{dds::kDefaultNamespace};
  std::optional<std::string> frame_id;         // instead of the configuration's
  std::optional<config::HalvexConfig> config;  // pose, frame names; a capture's pipeline
  bool valid_only = false;
  // Ego motion on <ns>/ego_velocity and, with motion_fields, in the clouds (mcap_frames.h),
  // with the configuration's motion settings (none while its motion.enabled is false).
  bool ego_motion = true;
  bool motion_fields = false;
  uint64_t first_frame = 0;  // frames [first_frame, end_frame) by position
  std::optional<uint64_t> end_frame;
  bool replace = false;
  McapOptions mcap;
  // Called after each frame written with the count so far; false stops the export (the file
  // is finished with the frames so far).
  std::function<bool(uint64_t frames)> on_frame;
};

struct McapExportSummary {
  std::filesystem::path path;
  uint64_t frames = 0;
  uint64_t skipped = 0;  // records of a frame log that were not frames, passed over
  uint64_t points = 0;
  bool stopped = false;  // on_frame asked to stop
  McapStats mcap;
  int64_t first_stamp_ns = 0, last_stamp_ns = 0;
};

// Fails when the source cannot be read (before or after frames: the file is then not written),
// the target exists (without `replace`) or cannot be written, or no frame was in range.
Result<McapExportSummary> export_mcap(const std::filesystem::path& source,
                                      const std::filesystem::path& target,
                                      const McapExportOptions& options);

// When a frame was complete as near as a file tells: the time of its last point.
int64_t frame_end_ns(const frame::OrvaneFrameWrapper& frame);

}  // namespace orvane::exporter
